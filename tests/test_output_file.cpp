// Result and state files are whole or absent: a write that fails in the
// middle of any kind of file, a run killed while it writes, and array tasks
// that write one shared file at once leave no cut file under a final name,
// and no B file beside the files of another run. Every failed write, of a
// file or of the log, is reported and ends the run with status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "execute.h"
#include "output_file.h"
#include "program_runner.h"
#include "rng.h"
#include "ssm_data.h"
#include "thread.h"
#include "util.h"

using kivo_test::read_text;
using kivo_test::TempDir;

namespace {

const std::string DATA = KIVO_TEST_DATA "/modes_small.txt";  // 6 objects, 2 replicates

std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        names.push_back(e.path().filename().string());
    return names;
}

bool is_temporary(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// The file whose writes the seam makes fail, by its name in the folder.
std::string fail_name;

// Sends every write of the chosen file to /dev/full through a 16-byte
// buffer: the first bytes are taken, the write fails in the middle of the file.
void fail_chosen_file(FILE* fp, const char* name) {
    static char buffer[16];
    if (std::filesystem::path(name).filename() != fail_name) return;
    setvbuf(fp, buffer, _IOFBF, sizeof(buffer));
    int full = open("/dev/full", O_WRONLY);
    dup2(full, fileno(fp));
    close(full);
}

// Runs the program's estimation in this (child) process, its messages into
// dir/log.txt, and ends with the status main would return.
[[noreturn]] void estimate_in_child(const TempDir& dir, const std::string& options) {
    std::vector<std::string> words = {"kivossm", "-n", "1", "-l", "20", "-d", "1", "-o",
                                      dir / "run"};
    std::istringstream in(options);
    for (std::string w; in >> w;) words.push_back(w);
    words.push_back(DATA);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    Args* args = Args_new();
    parse_args(static_cast<int>(argv.size()), argv.data(), args);
    KIVO_ERR = fopen((dir / "log.txt").c_str(), "w");
    Rng_new_stream(args->init->stream, RNG_MCG31M1, 39);
    SSMData* data = read_file(DATA.c_str());
    SSMData_node_mean_shift(data, 1);
    int failed = args->threads == 1 ? single_one(args, data) : thread(args, data);
    exit(failed ? 1 : 0);
}

TEST(WriteFailure, InTheMiddleOfAnyFileLeavesNoFileUnderItsName) {
    struct Case {
        std::string options;
        std::string file;
    } cases[] = {
        {"", "run.D001.S001.K.dat"},
        {"", "run.D001.S001.A.dat"},
        {"", "run.D001.S001.B.dat"},
        {"--threads 2 -s 2", "run.D001.S002.B.dat"},
        {"--each on", "run.D001.S001.Xp.1.dat"},
        {"--each on", "run.D001.S001.Xf.1.dat"},
        {"--each on", "run.D001.S001.Xs.2.dat"},
        {"--each on", "run.D001.S001.Yp.1.dat"},
        {"--each on", "run.D001.S001.Yf.2.dat"},
        {"--each on", "run.D001.S001.Ys.1.dat"},
        {"--each on", "run.Y.2.dat"},
        {"--each on --state off", "run.D001.S001.H.dat"},
        {"--each on --state off", "run.D001.S001.x.dat"},
        {"--each on --state off", "run.D001.S001.B.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.file);
        TempDir dir;
        fail_name = c.file;
        OutputFile_opened_hook = fail_chosen_file;
        EXPECT_EXIT(estimate_in_child(dir, c.options), testing::ExitedWithCode(1), "");
        OutputFile_opened_hook = nullptr;
        std::string log = read_text(dir / "log.txt");
        std::string message = "ERROR: Failed to write file: " + (dir / c.file) +
                              "\n     : No space left on device\n";
        ASSERT_GE(log.size(), message.size());
        EXPECT_EQ(log.substr(log.size() - message.size()), message);
        std::string summary =
            (c.file.rfind("run.D", 0) == 0 ? c.file.substr(0, 13) : "run.D001.S001") + ".B.dat";
        for (const std::string& name : names_in(dir)) {
            EXPECT_FALSE(is_temporary(name)) << name;
            EXPECT_NE(name, c.file);
            EXPECT_NE(name, summary);
        }
    }
}

// A write that fails at an early flush only, every later write and the last
// flush going through: the file lost its first lines and must not take its
// name, and its temporary file goes.
TEST(WriteFailure, AtTheFirstFlushOnlyStillFailsTheFile) {
    TempDir dir;
    std::string name = dir / "early.dat";
    EXPECT_EXIT(
        {
            OutputFile out;
            if (!OutputFile_open(&out, name.c_str())) _exit(2);
            static char buffer[16];
            setvbuf(out.fp, buffer, _IOFBF, sizeof(buffer));
            int fd = fileno(out.fp);
            int real = dup(fd);
            int full = open("/dev/full", O_WRONLY);
            dup2(full, fd);
            fputs("a first line longer than the buffer\n", out.fp);
            dup2(real, fd);
            fputs("second\n", out.fp);
            OutputFile_close(&out);
            exit(0);
        },
        testing::ExitedWithCode(1),
        "^ERROR: Failed to write file: " + name + "\n     : No space left on device\n$");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

// End to end, a full disk on each route a write takes to its file: a result
// file whose name is a link to /dev/full (written through the link, not to a
// temporary file; the temporary route, file by file, is the first test
// here), and the grid-engine log file, which the program closes at its end.
// Each is reported naming the file, with status 1. A folder that takes no
// files, though it passes the check of the prefix's folder, ends the run
// when the first file cannot be opened.
TEST(WriteFailure, FullDiskOnAResultFileOrTheLogIsAnError) {
    struct Case {
        const char* name;
        std::string args;
        std::string link;  // made a link to /dev/full, if any
        std::string message;
    } cases[] = {
        {"result file A through a link", "-o run", "run.D001.S001.A.dat",
         "ERROR: Failed to write file: run.D001.S001.A.dat\n     : No space left on device\n"},
        {"grid-engine log file", "-o run --sge -i 1", "run.log.000001",
         "ERROR: Failed to write file: run.log.000001\n"},
        {"prefix in a folder that takes no files", "--state off -o /proc/run", "",
         "ERROR: Failed to open file: /proc/run.D001.S001.A.dat\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.link.empty()) {
            ASSERT_EQ(symlink("/dev/full", (dir / c.link).c_str()), 0);
        }
        kivo_test::RunResult r =
            kivo_test::run_bounded(dir, "-n 1 -l 20 -d 1 " + c.args + " " + DATA);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A run, and the help text, that could not be written to standard error.
TEST(WriteFailure, FullStandardErrorEndsWithStatusOne) {
    for (const std::string& args : {"-n 1 -l 20 -d 1 " + DATA, std::string("-h")}) {
        TempDir dir;
        kivo_test::RunResult ok = kivo_test::run_bounded(dir, args);
        ASSERT_EQ(ok.status, 0) << ok.err;
        std::string cmd = "cd '" + dir.path.string() + "' && '" KIVOSSM_EXE "' " + args +
                          " 2> /dev/full > /dev/null < /dev/null";
        int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1) << args;
    }
}

struct Ended {
    int status;  // exit status, or -1 when ended by a signal
    int signal;  // the signal that ended it, else 0
    std::string err;
};

// Runs the program in dir with its files limited to max_bytes each, as a
// full quota would: a write beyond the limit fails (EFBIG) in the middle of
// the file, as the program ignores the SIGXFSZ that would otherwise kill it.
Ended run_with_file_limit(const TempDir& dir, const std::string& options, rlim_t max_bytes) {
    std::string cmd = "exec '" KIVOSSM_EXE "' -n 1 -l 20 -d 1 -o run " + options + " " + DATA;
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return {-2, 0, ""};
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit = {max_bytes, max_bytes};
        struct rlimit no_core = {0, 0};  // SIGXFSZ would dump one
        if (chdir(dir.path.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            setrlimit(RLIMIT_CORE, &no_core) != 0)
            _exit(126);
        signal(SIGXFSZ, SIG_DFL);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    Ended ended = {0, 0, ""};
    char chunk[4096];
    for (ssize_t n; (n = read(err_pipe[0], chunk, sizeof(chunk))) > 0;) ended.err.append(chunk, n);
    close(err_pipe[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ended.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return ended;
}

// The names in dir, and the contents of those that are not temporary.
std::map<std::string, std::string> files_of(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : names_in(dir))
        files[name] = is_temporary(name) ? "" : read_text(dir / name);
    return files;
}

// A second run over the files of a first (with another seed) whose write
// fails in the middle of a file of its set: it ends with its message and
// status 1, and the earlier files of the set, B included, stay as they were,
// the K file too when the second run would not write one.
TEST(Interruption, FailedWriteLeavesTheEarlierSetWhole) {
    struct Case {
        const char* what;
        std::string options;
        rlim_t max_bytes;  // below the size of the file that fails
        const char* file;
    } cases[] = {
        {"the K file, written first", "", 2048, "run.D001.S001.K.dat"},
        {"the A file, with --state off", "--state off", 256, "run.D001.S001.A.dat"},
        {"a separate projection file", "--each on", 600, "run.D001.S001.Yp.1.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Ended first = run_with_file_limit(dir, "", RLIM_INFINITY);
        ASSERT_EQ(first.status, 0) << first.err;
        std::map<std::string, std::string> before = files_of(dir);
        ASSERT_EQ(before.count("run.D001.S001.B.dat"), 1u);

        Ended second = run_with_file_limit(dir, "-r 7 " + c.options, c.max_bytes);
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_EQ(second.signal, 0);
        std::string message = std::string("ERROR: Failed to write file: ") + c.file +
                              "\n     : File too large\n";
        ASSERT_GE(second.err.size(), message.size());
        EXPECT_EQ(second.err.substr(second.err.size() - message.size()), message);
        EXPECT_EQ(files_of(dir), before);
    }
}

// Killed while it writes the last file of its set (the B file, the others
// complete under their temporary names), a run leaves the earlier set as it
// was, and no file of its own under a final name: only its temporary files.
TEST(Interruption, KilledRunLeavesTheEarlierSetWhole) {
    for (const char* options : {"", "--each on"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        EXPECT_EXIT(estimate_in_child(dir, options), testing::ExitedWithCode(0), "");
        std::map<std::string, std::string> before = files_of(dir);
        OutputFile_opened_hook = [](FILE*, const char* name) {
            if (std::filesystem::path(name).filename() == "run.D001.S001.B.dat") raise(SIGKILL);
        };
        EXPECT_EXIT(estimate_in_child(dir, std::string(options) + " -l 5"),
                    testing::KilledBySignal(SIGKILL), "");
        OutputFile_opened_hook = nullptr;
        std::map<std::string, std::string> after = files_of(dir);
        int temporary = 0;
        for (const auto& f : after) {
            if (is_temporary(f.first)) {
                temporary++;
                continue;
            }
            if (f.first == "log.txt") continue;
            EXPECT_EQ(before.count(f.first), 1u) << f.first;
            EXPECT_EQ(f.second, before[f.first]) << f.first;
        }
        EXPECT_EQ(after.size() - temporary, before.size());
        // K and A, or the separate files of 2 replicates and H ... x; and B
        EXPECT_EQ(temporary, std::string(options).empty() ? 3 : 12 + 2 + 6 + 1);
    }
}

// A run over an earlier set replaces it whole: every file of the set that
// the new run does not write (the K file with --state off, the A file with
// --each on, the separate files without it) goes with the earlier B file,
// so that what stands is what the new run alone writes. The observations
// files, which all sets share, stay.
TEST(Replacement, NoFileOfTheEarlierSetStandsBesideTheNewOne) {
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {
        {"", "--state off"},
        {"", "--each on"},
        {"--each on", ""},
        {"--each on", "--each on --state off"},
        {"--each on --state off", "--each on"},
    };
    const std::string fast = "-n 1 -l 20 -d 1 -s 2 -o run ";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        TempDir over, alone;
        ASSERT_EQ(kivo_test::run_program(over, fast + c.first + " " + DATA).status, 0);
        std::map<std::string, std::string> earlier = files_of(over);
        std::string second = fast + "-r 7 " + c.second + " " + DATA;
        ASSERT_EQ(kivo_test::run_program(over, second).status, 0);
        ASSERT_EQ(kivo_test::run_program(alone, second).status, 0);
        std::map<std::string, std::string> want = files_of(alone);
        for (const auto& f : earlier)
            if (f.first.rfind("run.Y.", 0) == 0) want.insert(f);
        std::map<std::string, std::string> got = files_of(over);
        got.erase("stderr.txt");
        want.erase("stderr.txt");
        EXPECT_EQ(got, want);
    }
}

// The prefix of a command that runs it as the user nobody (uid 65534), or
// "" when no tool (util-linux's setpriv or runuser) can drop the privileges.
std::string as_nobody() {
    if (std::system("command -v setpriv >/dev/null 2>&1") == 0)
        return "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (std::system("command -v runuser >/dev/null 2>&1") == 0) return "runuser -u nobody -- ";
    return "";
}

// Where the rename seam writes "from<TAB>to" for each rename (when not
// empty), and the rename it makes fail with EIO (counted from 1; 0: none).
std::string rename_record;
int failing_rename = 0;

int rename_through_seam(const char* from, const char* to) {
    static int seen = 0;
    if (!rename_record.empty()) {
        FILE* fp = fopen(rename_record.c_str(), "a");
        fprintf(fp, "%s\t%s\n", from, to);
        fclose(fp);
    }
    if (++seen == failing_rename) {
        errno = EIO;
        return -1;
    }
    return rename(from, to);
}

// The files of dir by name and content, the run's log aside.
std::map<std::string, std::string> set_files(const TempDir& dir) {
    std::map<std::string, std::string> files = files_of(dir);
    files.erase("log.txt");
    return files;
}

// A set published over an earlier one moves the earlier B file aside first,
// every earlier file before any new file takes its name, and gives the new B
// file its name last. A failure at each rename in turn moves everything
// back: the earlier set stands whole, B included, and the run ends naming
// the file with the reason. Over a set of separate files, those the new run
// does not write are removed only once the new set stands.
TEST(Replacement, FailureAtEachStepOfThePublicationLeavesTheEarlierSetWhole) {
    const std::string B = "run.D001.S001.B.dat";
    for (const char* first : {"", "--each on"}) {
        SCOPED_TRACE(first);
        // the renames of a publication that goes through
        TempDir model, notes;
        EXPECT_EXIT(estimate_in_child(model, first), testing::ExitedWithCode(0), "");
        rename_record = notes / "renames.txt";
        OutputFile_rename = rename_through_seam;
        EXPECT_EXIT(estimate_in_child(model, "-l 5"), testing::ExitedWithCode(0), "");
        rename_record.clear();
        std::vector<std::pair<std::string, std::string>> renames;
        for (const std::string& line : kivo_test::split_lines(read_text(notes / "renames.txt"))) {
            size_t tab = line.find('\t');
            renames.emplace_back(std::filesystem::path(line.substr(0, tab)).filename(),
                                 std::filesystem::path(line.substr(tab + 1)).filename());
        }
        ASSERT_GE(renames.size(), 4u);
        EXPECT_EQ(renames.front().first, B);
        EXPECT_EQ(renames.back().second, B);
        size_t placements = 0;
        while (placements < renames.size() && !is_temporary(renames[placements].first))
            placements++;
        for (size_t i = 0; i < renames.size(); i++)
            EXPECT_EQ(is_temporary(renames[i].first), i >= placements) << i;

        TempDir dir;
        EXPECT_EXIT(estimate_in_child(dir, first), testing::ExitedWithCode(0), "");
        std::map<std::string, std::string> before = set_files(dir);
        for (size_t step = 1; step <= renames.size(); step++) {
            SCOPED_TRACE(step);
            const auto& failing = renames[step - 1];
            std::string name = step <= placements ? failing.first : failing.second;
            bool written = false;
            for (size_t i = placements; i < renames.size(); i++)
                written = written || renames[i].second == name;
            failing_rename = static_cast<int>(step);
            EXPECT_EXIT(estimate_in_child(dir, "-l 5"), testing::ExitedWithCode(1), "");
            std::string log = read_text(dir / "log.txt");
            std::string message = std::string("ERROR: Failed to ") +
                                  (written ? "write" : "remove") + " file: " + (dir / name) +
                                  "\n     : Input/output error\n";
            ASSERT_GE(log.size(), message.size()) << log;
            EXPECT_EQ(log.substr(log.size() - message.size()), message);
            EXPECT_EQ(set_files(dir), before);
        }
        failing_rename = 0;
        OutputFile_rename = rename;
    }
}

// A folder that takes an output name after the new files are written (where
// the earlier set had none) fails the publication: the earlier set stands
// whole and the run names the file with the reason.
TEST(Replacement, FolderAtANewNameLeavesTheEarlierSetWhole) {
    TempDir dir;
    EXPECT_EXIT(estimate_in_child(dir, "--each on"), testing::ExitedWithCode(0), "");
    std::map<std::string, std::string> before = set_files(dir);
    OutputFile_opened_hook = [](FILE*, const char* name) {
        std::filesystem::path b(name);
        if (b.filename() == "run.D001.S001.B.dat")
            std::filesystem::create_directory(b.parent_path() / "run.D001.S001.A.dat");
    };
    EXPECT_EXIT(estimate_in_child(dir, "-l 5"), testing::ExitedWithCode(1), "");
    OutputFile_opened_hook = nullptr;
    std::string log = read_text(dir / "log.txt");
    std::string message = "ERROR: Failed to write file: " + (dir / "run.D001.S001.A.dat") +
                          "\n     : Is a directory\n";
    ASSERT_GE(log.size(), message.size()) << log;
    EXPECT_EQ(log.substr(log.size() - message.size()), message);
    std::map<std::string, std::string> after = set_files(dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "run.D001.S001.A.dat"));
    after.erase("run.D001.S001.A.dat");
    EXPECT_EQ(after, before);
}

// Runs the built program in dir as a user other than root: root may write a
// write-protected file. Returns false when the suite runs as root and has no
// tool to drop its privileges. The folder becomes that user's, or, when
// sticky, a folder of root's that everyone may write with the sticky bit
// set, as shared scratch folders are: there only a file's owner may rename
// or remove it.
bool run_unprivileged(const TempDir& dir, const std::string& args, kivo_test::RunResult* result,
                      bool sticky = false) {
    std::string as_user;
    if (geteuid() == 0) {
        as_user = as_nobody();
        if (as_user.empty()) return false;
        if (sticky ? chmod(dir.path.c_str(), 01777) != 0
                   : chown(dir.path.c_str(), 65534, 65534) != 0)
            return false;
    }
    std::string data = dir / "data.txt";
    if (!kivo_test::file_exists(data)) std::filesystem::copy_file(DATA, data);
    std::string cmd = "cd '" + dir.path.string() + "' && " + as_user + "'" KIVOSSM_EXE "' " +
                      args + " data.txt 2> stderr.txt > /dev/null < /dev/null";
    int raw = std::system(cmd.c_str());
    result->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result->err = read_text(dir / "stderr.txt");
    return true;
}

// Runs the program again unprivileged over the earlier set in dir and
// expects it to end with status 1 and message, leaving the set as it was.
void expect_earlier_set_kept(const TempDir& dir, const std::string& args,
                             const std::string& message, bool sticky) {
    std::map<std::string, std::string> before = files_of(dir);
    before.erase("stderr.txt");
    kivo_test::RunResult r;
    ASSERT_TRUE(run_unprivileged(dir, args, &r, sticky));
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_GE(r.err.size(), message.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
    std::map<std::string, std::string> after = files_of(dir);
    after.erase("stderr.txt");
    EXPECT_EQ(after, before);
}

// An earlier set with a write-protected file is kept whole, B file included,
// by a run that would replace or remove that file.
TEST(Replacement, WriteProtectedEarlierSetIsKeptWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> protect;
        std::string options;
        std::string message;
    } cases[] = {
        {"every file protected",
         {"run.D001.S001.A.dat", "run.D001.S001.B.dat", "run.D001.S001.K.dat"}, "",
         "WARNING: Cannot open file: run.D001.S001.K.dat\n       : Permission denied\n"
         "Outputting the result into a single file: run.D001.S001.A.dat\n"
         "ERROR: Failed to open file: run.D001.S001.A.dat\n     : Permission denied\n"},
        {"the B file protected", {"run.D001.S001.B.dat"}, "",
         "ERROR: Failed to open file: run.D001.S001.B.dat\n     : Permission denied\n"},
        {"the K file protected, which --state off would remove", {"run.D001.S001.K.dat"},
         "--state off", "ERROR: Failed to remove file: run.D001.S001.K.dat\n     : Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        kivo_test::RunResult r;
        if (!run_unprivileged(dir, "-n 1 -l 20 -d 1 -o run", &r))
            GTEST_SKIP() << "runs as root, and neither setpriv nor runuser can drop privileges";
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& f : c.protect) chmod((dir / f).c_str(), 0444);
        expect_earlier_set_kept(dir, "-n 1 -l 20 -d 1 -r 7 -o run " + c.options, c.message,
                                false);
    }
}

// In a shared folder with the sticky bit, an earlier file of the set that
// belongs to another user (root here), though everyone may write it, can be
// neither replaced nor removed by the user who owns the rest of the set. The
// run ends naming it, with the reason, and the earlier set stays whole, its
// B file included.
TEST(Replacement, StickyFolderWithAnotherUsersEarlierFileKeepsTheSetWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    if (as_nobody().empty()) GTEST_SKIP() << "neither setpriv nor runuser can drop privileges";
    struct Case {
        const char* what;
        std::string first, second;  // options of the earlier and the new run
        std::string theirs;         // the earlier file root owns
        std::string message;
    } cases[] = {
        {"a K file the new run replaces", "", "", "run.D001.S001.K.dat",
         "ERROR: Failed to write file: run.D001.S001.K.dat\n     : Operation not permitted\n"},
        {"an A file the new run replaces", "", "--state off", "run.D001.S001.A.dat",
         "ERROR: Failed to write file: run.D001.S001.A.dat\n     : Operation not permitted\n"},
        {"a K file that --state off removes", "", "--state off", "run.D001.S001.K.dat",
         "ERROR: Failed to remove file: run.D001.S001.K.dat\n     : Operation not permitted\n"},
        {"a separate file that --each off removes", "--each on", "", "run.D001.S001.Xs.2.dat",
         "ERROR: Failed to remove file: run.D001.S001.Xs.2.dat\n     : Operation not "
         "permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        kivo_test::RunResult r;
        ASSERT_TRUE(run_unprivileged(dir, "-n 1 -l 20 -d 1 -o run " + c.first, &r, true));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(chown((dir / c.theirs).c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((dir / c.theirs).c_str(), 0666), 0);
        expect_earlier_set_kept(dir, "-n 1 -l 20 -d 1 -r 7 -o run " + c.second, c.message, true);
    }
}

// Every task of an array job writes the observations files of --each under
// the same names; started together, they leave each one whole.
TEST(SharedFile, ArrayTasksWritingItAtOnceLeaveOneCompleteFile) {
    TempDir alone, together;
    const std::string options = "-n 1 -l 20 -d 1 -s 8 -L 2 --each on --state on --sge -o job ";
    ASSERT_EQ(kivo_test::run_program(alone, options + "-i 1 " + DATA).status, 0);
    std::string cmd = "cd '" + together.path.string() + "' && for i in 1 2 3 4 5 6 7 8; do '" +
                      KIVOSSM_EXE "' " + options + "-i $i " + DATA +
                      " 2>/dev/null & done; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* y : {"job.Y.1.dat", "job.Y.2.dat"}) {
        std::string want = read_text(alone / y);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(read_text(together / y), want) << y;
    }
    for (const std::string& name : names_in(together)) EXPECT_FALSE(is_temporary(name)) << name;
}

// A K file whose name is taken by a folder keeps its warning, and the set's
// other files, and the sets after it, are written: the run ends with status 1.
TEST(StateFile, ThatCannotBeOpenedKeepsItsWarningAndEndsWithStatusOne) {
    for (const char* mode : {"", "--threads 2", "--sge -L 2 -i 2"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::filesystem::create_directory(dir / "run.D001.S001.K.dat");
        kivo_test::RunResult r = kivo_test::run_program(
            dir, std::string("-n 1 -l 20 -d 1 -s 2 -o run ") + mode + " " + DATA);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Outputting the calculated state variables: run.D001.S001.K.dat\n"
                             "WARNING: Cannot open file: run.D001.S001.K.dat\n"
                             "       : Is a directory\n"
                             "Outputting the result into a single file: run.D001.S001.A.dat\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("X-ALL-TIME:"), std::string::npos);
        for (const char* f : {"run.D001.S001.A.dat", "run.D001.S001.B.dat"})
            EXPECT_TRUE(kivo_test::file_exists(dir / f)) << f;
        if (std::string(mode).find("--sge") == std::string::npos) {
            for (const char* f :
                 {"run.D001.S002.A.dat", "run.D001.S002.B.dat", "run.D001.S002.K.dat"})
                EXPECT_TRUE(kivo_test::file_exists(dir / f)) << f;
        }
    }
}

// A link at the K name keeps its meaning: the file it leads to, in another
// folder, takes the new content by a rename from a temporary file beside
// it, so that it holds the earlier content or the new, never a cut one, and
// the link stays. A link at the B name is replaced; its file stays as it was.
TEST(Links, AtTheStateFileNameTheFileItLeadsToIsReplacedWhole) {
    const std::string K = "run.D001.S001.K.dat", B = "run.D001.S001.B.dat";
    TempDir alone;
    EXPECT_EXIT(estimate_in_child(alone, "-l 5"), testing::ExitedWithCode(0), "");
    struct Case {
        const char* what;
        void (*hook)(FILE*, const char*);
        bool written;
    } cases[] = {
        {"written whole", nullptr, true},
        {"a write failing in the middle of K", fail_chosen_file, false},
        {"killed when the B file is opened",
         [](FILE*, const char* name) {
             if (std::filesystem::path(name).filename() == "run.D001.S001.B.dat") raise(SIGKILL);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, elsewhere;
        kivo_test::write_file(elsewhere / "k.txt", "earlier\n");
        kivo_test::write_file(elsewhere / "b.txt", "theirs\n");
        ASSERT_EQ(symlink((elsewhere / "k.txt").c_str(), (dir / K).c_str()), 0);
        ASSERT_EQ(symlink((elsewhere / "b.txt").c_str(), (dir / B).c_str()), 0);
        fail_name = K;
        OutputFile_opened_hook = c.hook;
        if (c.written)
            EXPECT_EXIT(estimate_in_child(dir, "-l 5"), testing::ExitedWithCode(0), "");
        else if (c.hook == fail_chosen_file)
            EXPECT_EXIT(estimate_in_child(dir, "-l 5"), testing::ExitedWithCode(1), "");
        else
            EXPECT_EXIT(estimate_in_child(dir, "-l 5"), testing::KilledBySignal(SIGKILL), "");
        OutputFile_opened_hook = nullptr;
        EXPECT_TRUE(std::filesystem::is_symlink(dir / K));
        EXPECT_EQ(read_text(elsewhere / "k.txt"), c.written ? read_text(alone / K) : "earlier\n");
        EXPECT_EQ(read_text(elsewhere / "b.txt"), "theirs\n");
        EXPECT_EQ(std::filesystem::is_symlink(dir / B), !c.written);
        if (c.written) {
            EXPECT_EQ(read_text(dir / B), read_text(alone / B));
        }
    }
}

// The temporary file lies beside the final name; a folder under the final
// name cannot be opened and nothing is created; a name that is a link is
// replaced in the file it leads to.
TEST(OutputFile, WritesBesideTheFinalNameAndRenamesOnClose) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(OutputFile_open(&out, (dir / "a.dat").c_str()));
    fputs("whole\n", out.fp);
    std::vector<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("a.dat.", 0), 0u) << names[0];
    EXPECT_TRUE(is_temporary(names[0])) << names[0];
    OutputFile_close(&out);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(read_text(dir / "a.dat"), "whole\n");

    std::filesystem::create_directory(dir / "folder.dat");
    errno = 0;
    EXPECT_FALSE(OutputFile_open(&out, (dir / "folder.dat").c_str()));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(names_in(dir).size(), 2u);

    // a link keeps its meaning: its file is replaced by one written beside it
    TempDir other;
    ASSERT_EQ(symlink((other / "b.dat").c_str(), (dir / "link.dat").c_str()), 0);
    ASSERT_TRUE(OutputFile_open(&out, (dir / "link.dat").c_str()));
    fputs("through the link\n", out.fp);
    names = names_in(other);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("b.dat.", 0), 0u) << names[0];
    OutputFile_close(&out);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.dat"));
    EXPECT_EQ(read_text(other / "b.dat"), "through the link\n");
    EXPECT_EQ(names_in(other), std::vector<std::string>{"b.dat"});

    // a name as long as a folder entry can be: the temporary name is the
    // program's own
    std::string longest = dir / std::string(255, 'n');
    ASSERT_TRUE(OutputFile_open(&out, longest.c_str()));
    EXPECT_NE(std::string(out.temp).find("/kivossm."), std::string::npos) << out.temp;
    OutputFile_close(&out);
    EXPECT_TRUE(kivo_test::file_exists(longest));
}

}  // namespace
