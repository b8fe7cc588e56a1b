// output_file: result and state files written under a temporary name in their
// own folder and renamed to their final name only once they are complete and
// closed without error. A run that is killed, or whose write fails, never
// leaves a cut file under a final name; a reader of the folder sees a file
// either whole or not at all, also while several processes write the same
// name at once (each writes its own temporary file, and the last rename wins).
// The files of one set are held complete under their temporary names in an
// OutputSet and take their final names together, so that a set is replaced
// whole or not at all.
#ifndef KIVO_OUTPUT_FILE_H
#define KIVO_OUTPUT_FILE_H

#include <climits>
#include <cstdio>

// The longest name, with its terminating zero, that the writers build.
const int OUTPUT_NAME_SIZE = 1024;

// One file of a set: a complete new file, or an earlier file that the set
// does not write and that goes when the set is published.
struct OutputSetFile {
    char* name;   // the output name, as the messages give it
    char* place;  // where the content lies: the name, or the file a link at it leads to
    char* temp;   // the new content under its temporary name; null for an earlier file
    char* aside;  // the earlier file at place while the set is published, or null
    bool placed;  // the new content has taken place
};

// The files of one set, held until OutputSet_publish, in the order they were
// closed. The last new file closed is the set's mark (the B file of a result):
// a mark that stands says that the files beside it are complete and of one run.
struct OutputSet {
    OutputSetFile* files;
    int n_files;
    int capacity;
};

struct OutputFile {
    FILE* fp;
    char name[OUTPUT_NAME_SIZE];  // the output name
    char place[PATH_MAX];         // where the content goes: the name or a link's file
    char temp[PATH_MAX + 48];     // the temporary name; empty when written in place
    OutputSet* set;               // holds the file when closed; null: it takes its name then
};

// Opens the file for writing. Returns 0 when it cannot be opened, with errno
// saying why; nothing has been created then. An existing folder under the
// name cannot be opened, nor can an existing file that may not be written
// (a result someone made read-only is kept), nor a named pipe, socket or
// block device (ENXIO). A link under the name keeps its meaning: the file it
// leads to is replaced as a plain file is, by a temporary file beside it. A
// character device (/dev/null) is written in place, through a link too. With
// a set, the file is held in it when closed.
int OutputFile_open(OutputFile* out, const char* name, OutputSet* set = nullptr);
// The same, except that a link under the name is not followed but replaced,
// like a plain file, when the new file takes its name.
int OutputFile_open_replacing(OutputFile* out, const char* name, OutputSet* set = nullptr);

// Closes the file and gives it its final name, or, with a set, keeps it
// complete under its temporary name until OutputSet_publish. When any write,
// the close or the rename failed, the temporary file is removed and the
// program ends with "ERROR: Failed to write file: %s\n" naming the final
// name, and the reason on a second line.
void OutputFile_close(OutputFile* out);

// Ends the program, before any work, when the output name is (or a link at it
// leads to) a named pipe, socket, block device or other file that is neither
// plain nor a character device: writing it would block or mean nothing.
void OutputFile_refuse_special(const char* name);

// An empty set. Temporary files that never take their final names, because
// the program ends with an error first, are removed when it exits.
OutputSet OutputSet_new();
// True when a new file of the set is to take the name.
bool OutputSet_holds(const OutputSet* set, const char* name);
// Adds an earlier file that goes when the set is published.
void OutputSet_retire(OutputSet* set, const char* name);
// Publishes the set: every earlier file at a place of the set is moved aside
// under a temporary name, the mark's first; then the new files take their
// places, the mark last; then the earlier files are removed. When a step
// fails, everything is moved back, the earlier mark last, and the program
// ends with "ERROR: Failed to write file: %s\n" (or "Failed to remove file"
// for an earlier file the set does not write) and the reason. The set is
// empty afterwards.
void OutputSet_publish(OutputSet* set);

// Test seams, which the program never sets: called with each output file as
// soon as it is open, before anything is written to it; and the rename that
// every file's final step goes through (rename(2) by default).
extern void (*OutputFile_opened_hook)(FILE* fp, const char* name);
extern int (*OutputFile_rename)(const char* from, const char* to);

#endif
