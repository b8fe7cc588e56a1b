// output_file: write under a temporary name, rename when complete.
//
// The temporary file lies in the folder of the final name, so that the
// rename is one atomic step of one file system. Its name is the final name
// followed by ".<pid>-<n>.tmp": a glob for the results (*.B.dat) never matches
// it, a user who finds one after a killed run sees which file it was to
// become, and the pid keeps tasks of an array job that write the same shared
// file apart. It is created with O_EXCL, so that two processes of the same
// pid on two hosts sharing the folder take two names.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

void (*OutputFile_opened_hook)(FILE* fp, const char* name) = nullptr;

// Attempts at a free temporary name before giving up.
static const int TEMP_ATTEMPTS = 100;

// Creates the temporary file; returns its descriptor, or -1 with errno set.
// A final name too long for one more suffix in its folder falls back to a
// short temporary name of the program's own in the same folder.
static int create_temp(OutputFile* out) {
    const char* slash = strrchr(out->name, '/');
    int folder_length = slash ? static_cast<int>(slash - out->name) + 1 : 0;
    long pid = static_cast<long>(getpid());
    bool short_form = false;
    for (int n = 0; n < TEMP_ATTEMPTS; n++) {
        if (short_form)
            snprintf(out->temp, sizeof(out->temp), "%.*skivossm.%ld-%d.tmp", folder_length,
                     out->name, pid, n);
        else
            snprintf(out->temp, sizeof(out->temp), "%s.%ld-%d.tmp", out->name, pid, n);
        int fd = open(out->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == ENAMETOOLONG && !short_form) {
            short_form = true;
            n = -1;
        } else if (errno != EEXIST) {
            break;
        }
    }
    out->temp[0] = '\0';
    return -1;
}

// Temporary files of this process that have not taken their final names:
// the one being written and the complete ones that are held. Whatever is left
// of them when the process exits (after a fatal error) is removed.
struct PendingFile {
    char* temp;
    char* name;
    bool complete;
};
static PendingFile* pending = nullptr;
static int n_pending = 0;
static int pending_capacity = 0;
static bool holding = false;

static void remove_pending_files() {
    for (int i = 0; i < n_pending; i++) unlink(pending[i].temp);
}

static char* copy_name(const char* name) {
    size_t size = strlen(name) + 1;
    char* copy = kivo_alloc<char>(size);
    memcpy(copy, name, size);
    return copy;
}

static void pending_add(const OutputFile* out) {
    if (n_pending == pending_capacity) {
        if (pending_capacity == 0) atexit(remove_pending_files);
        int capacity = pending_capacity ? 2 * pending_capacity : 16;
        PendingFile* grown = kivo_alloc<PendingFile>(static_cast<size_t>(capacity));
        if (n_pending) memcpy(grown, pending, sizeof(PendingFile) * n_pending);
        free(pending);
        pending = grown;
        pending_capacity = capacity;
    }
    pending[n_pending++] = {copy_name(out->temp), copy_name(out->name), false};
}

static PendingFile* pending_find(const char* temp) {
    for (int i = 0; i < n_pending; i++)
        if (strcmp(pending[i].temp, temp) == 0) return &pending[i];
    return nullptr;
}

// Takes the entry out of the list, keeping the order of the others.
static void pending_drop(PendingFile* entry) {
    free(entry->temp);
    free(entry->name);
    int i = static_cast<int>(entry - pending);
    memmove(entry, entry + 1, sizeof(PendingFile) * (n_pending - i - 1));
    n_pending--;
}

static int open_output(OutputFile* out, const char* name, bool through_links) {
    out->fp = nullptr;
    out->temp[0] = '\0';
    if (strlen(name) >= sizeof(out->name)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    strcpy(out->name, name);
    struct stat st;
    if (lstat(name, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return 0;
        }
        if (!S_ISREG(st.st_mode) && through_links) {
            out->fp = fopen(name, "w");
            if (!out->fp) return 0;
            if (OutputFile_opened_hook) OutputFile_opened_hook(out->fp, out->name);
            return 1;
        }
        if (S_ISREG(st.st_mode) && access(name, W_OK) != 0) return 0;
    } else if (errno != ENOENT) {
        return 0;
    }
    int fd = create_temp(out);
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
    pending_add(out);
    if (OutputFile_opened_hook) OutputFile_opened_hook(out->fp, out->name);
    return 1;
}

int OutputFile_open(OutputFile* out, const char* name) { return open_output(out, name, true); }

int OutputFile_open_replacing(OutputFile* out, const char* name) {
    return open_output(out, name, false);
}

void OutputFile_close(OutputFile* out) {
    bool failed = ferror(out->fp) != 0;
    if (fflush(out->fp) != 0) failed = true;
    // on the disk before it takes the final name, so that a crash of the
    // machine leaves the earlier file or the new one, not an empty one
    if (out->temp[0] && fsync(fileno(out->fp)) != 0) failed = true;
    if (fclose(out->fp) != 0) failed = true;
    out->fp = nullptr;
    PendingFile* entry = out->temp[0] ? pending_find(out->temp) : nullptr;
    if (!failed && entry) {
        if (holding) {
            entry->complete = true;
            return;
        }
        if (rename(out->temp, out->name) != 0) failed = true;
    }
    if (failed && entry) unlink(out->temp);
    if (entry) pending_drop(entry);
    if (failed) fatal("ERROR: Failed to write file: %s\n", out->name);
}

void OutputFile_hold() { holding = true; }

bool OutputFile_held(const char* name) {
    for (int i = 0; i < n_pending; i++)
        if (pending[i].complete && strcmp(pending[i].name, name) == 0) return true;
    return false;
}

void OutputFile_publish() {
    holding = false;
    while (n_pending > 0 && pending[0].complete) {
        if (rename(pending[0].temp, pending[0].name) != 0)
            fatal("ERROR: Failed to write file: %s\n", pending[0].name);
        pending_drop(&pending[0]);
    }
}
