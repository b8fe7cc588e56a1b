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

int OutputFile_open(OutputFile* out, const char* name) {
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
        if (!S_ISREG(st.st_mode)) {
            out->fp = fopen(name, "w");
            if (!out->fp) return 0;
            if (OutputFile_opened_hook) OutputFile_opened_hook(out->fp, out->name);
            return 1;
        }
        if (access(name, W_OK) != 0) return 0;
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
    if (OutputFile_opened_hook) OutputFile_opened_hook(out->fp, out->name);
    return 1;
}

void OutputFile_close(OutputFile* out) {
    bool failed = ferror(out->fp) != 0;
    if (fflush(out->fp) != 0) failed = true;
    // on the disk before it takes the final name, so that a crash of the
    // machine leaves the earlier file or the new one, not an empty one
    if (out->temp[0] && fsync(fileno(out->fp)) != 0) failed = true;
    if (fclose(out->fp) != 0) failed = true;
    out->fp = nullptr;
    if (!failed && out->temp[0] && rename(out->temp, out->name) != 0) failed = true;
    if (failed) {
        if (out->temp[0]) unlink(out->temp);
        fatal("ERROR: Failed to write file: %s\n", out->name);
    }
}
