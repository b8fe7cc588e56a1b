// output_file: write under a temporary name, rename when complete.
//
// The temporary file lies in the folder of the file it is to become, so that
// the rename is one atomic step of one file system. Its name is that file's
// name followed by ".<pid>-<n>.tmp": a glob for the results (*.B.dat) never
// matches it, a user who finds one after a killed run sees which file it was
// to become, and the pid keeps tasks of an array job that write the same
// shared file apart. It is created with O_EXCL, so that two processes of the
// same pid on two hosts sharing the folder take two names. An earlier file
// that a set's publication moves aside takes a name of the same form.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

void (*OutputFile_opened_hook)(FILE* fp, const char* name) = nullptr;
int (*OutputFile_rename)(const char* from, const char* to) = rename;

// Attempts at a free temporary name before giving up.
static const int TEMP_ATTEMPTS = 100;
// Links followed from an output name before giving up, as the system does.
static const int MAX_LINK_HOPS = 40;
static const int TEMP_SIZE = PATH_MAX + 48;

// Creates an empty temporary file beside path, its name into temp (TEMP_SIZE
// bytes); returns its descriptor, or -1 with errno set. A name too long for
// one more suffix in its folder falls back to a short temporary name of the
// program's own in the same folder.
static int create_temp(const char* path, char* temp) {
    const char* slash = strrchr(path, '/');
    int folder_length = slash ? static_cast<int>(slash - path) + 1 : 0;
    long pid = static_cast<long>(getpid());
    bool short_form = false;
    for (int n = 0; n < TEMP_ATTEMPTS; n++) {
        if (short_form)
            snprintf(temp, TEMP_SIZE, "%.*skivossm.%ld-%d.tmp", folder_length, path, pid, n);
        else
            snprintf(temp, TEMP_SIZE, "%s.%ld-%d.tmp", path, pid, n);
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == ENAMETOOLONG && !short_form) {
            short_form = true;
            n = -1;
        } else if (errno != EEXIST) {
            break;
        }
    }
    temp[0] = '\0';
    return -1;
}

static char* copy_name(const char* name) {
    size_t size = strlen(name) + 1;
    char* copy = kivo_alloc<char>(size);
    memcpy(copy, name, size);
    return copy;
}

// Temporary files of this process that hold new content and have not taken
// their final names: the one being written and the complete ones that sets
// hold. Whatever is left of them when the process exits (after a fatal
// error) is removed.
static char** temps = nullptr;
static int n_temps = 0;
static int temps_capacity = 0;

static void remove_temps() {
    for (int i = 0; i < n_temps; i++) unlink(temps[i]);
}

static void temp_register(const char* temp) {
    if (n_temps == temps_capacity) {
        if (temps_capacity == 0) atexit(remove_temps);
        int capacity = temps_capacity ? 2 * temps_capacity : 16;
        char** grown = kivo_alloc<char*>(static_cast<size_t>(capacity));
        if (n_temps) memcpy(grown, temps, sizeof(char*) * n_temps);
        free(temps);
        temps = grown;
        temps_capacity = capacity;
    }
    temps[n_temps++] = copy_name(temp);
}

static void temp_forget(const char* temp) {
    for (int i = 0; i < n_temps; i++) {
        if (strcmp(temps[i], temp) != 0) continue;
        free(temps[i]);
        memmove(temps + i, temps + i + 1, sizeof(char*) * (n_temps - i - 1));
        n_temps--;
        return;
    }
}

// Follows the links from name to the file they lead to, whose name goes into
// place (PATH_MAX bytes). Returns 1 with *st its status when it exists, 0
// when nothing is there (no file, or a link that leads nowhere yet), -1 with
// errno set when the links cannot be followed, and 2 for a link to an open
// file that has no name: /dev/stdout when standard output is a pipe leads
// through /proc/self/fd/1 to "pipe:[...]", which only the system follows.
static int resolve_links(const char* name, char* place, struct stat* st) {
    snprintf(place, PATH_MAX, "%s", name);
    for (int hop = 0; hop <= MAX_LINK_HOPS; hop++) {
        if (lstat(place, st) != 0) {
            if (errno != ENOENT) return -1;
            return hop > 0 && stat(name, st) == 0 && !S_ISREG(st->st_mode) ? 2 : 0;
        }
        if (!S_ISLNK(st->st_mode)) return 1;
        char target[PATH_MAX];
        ssize_t n = readlink(place, target, sizeof(target) - 1);
        if (n < 0) return -1;
        target[n] = '\0';
        // a relative target is read from the link's own folder
        const char* slash = strrchr(place, '/');
        int folder = target[0] != '/' && slash ? static_cast<int>(slash - place) + 1 : 0;
        char joined[PATH_MAX];
        if (snprintf(joined, sizeof(joined), "%.*s%s", folder, place, target) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        strcpy(place, joined);
    }
    errno = ELOOP;
    return -1;
}

// Finds where the new content of out goes; returns 1 to write it to a
// temporary file, 2 to write it in place (a character device), 0 with errno
// set when it cannot be written.
static int find_place(OutputFile* out, bool follow_links) {
    struct stat st;
    int found;
    if (follow_links) {
        found = resolve_links(out->name, out->place, &st);
    } else {
        strcpy(out->place, out->name);
        found = lstat(out->name, &st) == 0 ? 1 : errno == ENOENT ? 0 : -1;
    }
    if (found < 0) return 0;
    if (found == 0) return 1;
    // a pipe or socket some process holds open, with its reader: written as
    // a character device is
    if (found == 2) return 2;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    if (follow_links && S_ISCHR(st.st_mode)) return 2;
    if (follow_links && !S_ISREG(st.st_mode)) {
        errno = ENXIO;  // as the system answers for a pipe without reader or a socket
        return 0;
    }
    return !S_ISREG(st.st_mode) || access(out->place, W_OK) == 0;
}

static int open_output(OutputFile* out, const char* name, OutputSet* set, bool follow_links) {
    out->fp = nullptr;
    out->temp[0] = '\0';
    out->set = set;
    if (strlen(name) >= sizeof(out->name)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    strcpy(out->name, name);
    int how = find_place(out, follow_links);
    if (how == 0) return 0;
    if (how == 2) {
        out->fp = fopen(name, "w");
    } else {
        int fd = create_temp(out->place, out->temp);
        if (fd < 0) return 0;
        out->fp = fdopen(fd, "w");
        if (!out->fp) {
            int saved = errno;
            close(fd);
            unlink(out->temp);
            out->temp[0] = '\0';
            errno = saved;
            return 0;
        }
        temp_register(out->temp);
    }
    if (!out->fp) return 0;
    if (OutputFile_opened_hook) OutputFile_opened_hook(out->fp, out->name);
    return 1;
}

int OutputFile_open(OutputFile* out, const char* name, OutputSet* set) {
    return open_output(out, name, set, true);
}

int OutputFile_open_replacing(OutputFile* out, const char* name, OutputSet* set) {
    return open_output(out, name, set, false);
}

static void set_add(OutputSet* set, const char* name, const char* place, const char* temp) {
    if (set->n_files == set->capacity) {
        int capacity = set->capacity ? 2 * set->capacity : 16;
        OutputSetFile* grown = kivo_alloc<OutputSetFile>(static_cast<size_t>(capacity));
        if (set->n_files) memcpy(grown, set->files, sizeof(OutputSetFile) * set->n_files);
        free(set->files);
        set->files = grown;
        set->capacity = capacity;
    }
    set->files[set->n_files++] = {copy_name(name), copy_name(place),
                                  temp ? copy_name(temp) : nullptr, nullptr, false};
}

void OutputFile_close(OutputFile* out) {
    // the first failure's reason
    int error = ferror(out->fp) ? (errno ? errno : EIO) : 0;
    if (fflush(out->fp) != 0 && !error) error = errno;
    // on the disk before it takes the final name, so that a crash of the
    // machine leaves the earlier file or the new one, not an empty one
    if (out->temp[0] && fsync(fileno(out->fp)) != 0 && !error) error = errno;
    if (fclose(out->fp) != 0 && !error) error = errno;
    out->fp = nullptr;
    if (!error && out->temp[0]) {
        if (out->set) {
            set_add(out->set, out->name, out->place, out->temp);
            return;
        }
        if (OutputFile_rename(out->temp, out->place) != 0) error = errno;
    }
    if (error && out->temp[0]) unlink(out->temp);
    if (out->temp[0]) temp_forget(out->temp);
    if (error) fatal("ERROR: Failed to write file: %s\n     : %s\n", out->name, strerror(error));
}

void OutputFile_refuse_special(const char* name) {
    char place[PATH_MAX];
    struct stat st;
    // opening reports an error; a pipe without a name has its reader
    if (resolve_links(name, place, &st) != 1) return;
    mode_t mode = st.st_mode;
    if (S_ISREG(mode) || S_ISDIR(mode) || S_ISCHR(mode)) return;
    const char* kind = S_ISFIFO(mode)  ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "a special file";
    bool link = strcmp(place, name) != 0;
    fatal("ERROR: Cannot write the output file %s: it is %s%s, not a plain file.\n", name,
          link ? "a link to " : "", kind);
}

OutputSet OutputSet_new() { return OutputSet{nullptr, 0, 0}; }

bool OutputSet_holds(const OutputSet* set, const char* name) {
    for (int i = 0; i < set->n_files; i++)
        if (set->files[i].temp && strcmp(set->files[i].name, name) == 0) return true;
    return false;
}

void OutputSet_retire(OutputSet* set, const char* name) { set_add(set, name, name, nullptr); }

// Moves the earlier file at the file's place, if any, aside under a
// temporary name in the same folder. Returns 0 with errno set when it may
// not be moved (the folder's rules forbid it, or a folder is there).
static int set_aside(OutputSetFile* f) {
    struct stat st;
    if (lstat(f->place, &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    char aside[TEMP_SIZE];
    int fd = create_temp(f->place, aside);
    if (fd < 0) return 0;
    close(fd);
    if (OutputFile_rename(f->place, aside) == 0) {
        f->aside = copy_name(aside);
        return 1;
    }
    int error = errno;
    unlink(aside);
    errno = error;
    return error == ENOENT;  // another process took it away meanwhile
}

static int take_place(OutputSetFile* f) {
    if (OutputFile_rename(f->temp, f->place) != 0) return 0;
    f->placed = true;
    temp_forget(f->temp);
    return 1;
}

// Undoes the publication of one file: its earlier file back at its place,
// its new content gone.
static void put_back(OutputSetFile* f) {
    if (f->placed && !f->aside) unlink(f->place);
    if (!f->placed && f->temp) {
        unlink(f->temp);
        temp_forget(f->temp);
    }
    if (f->aside) OutputFile_rename(f->aside, f->place);
}

// Runs the publication's moves; returns the index of the file whose move
// failed, with errno set, or -1 when all went.
static int publish_files(OutputSetFile* files, int n, int mark) {
    if (mark >= 0 && !set_aside(&files[mark])) return mark;
    for (int i = 0; i < n; i++)
        if (i != mark && !set_aside(&files[i])) return i;
    for (int i = 0; i < n; i++)
        if (i != mark && files[i].temp && !take_place(&files[i])) return i;
    if (mark >= 0 && !take_place(&files[mark])) return mark;
    return -1;
}

void OutputSet_publish(OutputSet* set) {
    OutputSetFile* files = set->files;
    int n = set->n_files;
    int mark = -1;
    for (int i = 0; i < n; i++)
        if (files[i].temp) mark = i;
    int failed = publish_files(files, n, mark);
    if (failed >= 0) {
        int error = errno;
        for (int i = n - 1; i >= 0; i--)
            if (i != mark) put_back(&files[i]);
        if (mark >= 0) put_back(&files[mark]);
        fatal(files[failed].temp ? "ERROR: Failed to write file: %s\n     : %s\n"
                                 : "ERROR: Failed to remove file: %s\n     : %s\n",
              files[failed].name, strerror(error));
    }
    for (int i = 0; i < n; i++) {
        if (files[i].aside) unlink(files[i].aside);
        free(files[i].name);
        free(files[i].place);
        free(files[i].temp);
        free(files[i].aside);
    }
    free(files);
    *set = OutputSet_new();
}
