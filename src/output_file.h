// output_file: result and state files written under a temporary name in their
// own folder and renamed to their final name only once they are complete and
// closed without error. A run that is killed, or whose write fails, never
// leaves a cut file under a final name; a reader of the folder sees a file
// either whole or not at all, also while several processes write the same
// name at once (each writes its own temporary file, and the last rename wins).
// The files of one set can be held complete under their temporary names and
// take their final names together, so that a set is replaced whole or not
// at all.
#ifndef KIVO_OUTPUT_FILE_H
#define KIVO_OUTPUT_FILE_H

#include <cstdio>

// The longest name, with its terminating zero, that the writers build.
const int OUTPUT_NAME_SIZE = 1024;

struct OutputFile {
    FILE* fp;
    char name[OUTPUT_NAME_SIZE];       // the final name
    char temp[OUTPUT_NAME_SIZE + 48];  // the temporary name; empty when written in place
};

// Opens the file for writing. Returns 0 when it cannot be opened, with errno
// saying why; nothing has been created then. An existing folder under the
// name cannot be opened, nor can an existing file that may not be written
// (a result someone made read-only is kept). A name that exists but is not a
// plain file (a link, a device) is written in place, through it.
int OutputFile_open(OutputFile* out, const char* name);
// The same, except that a link or device under the name is not written
// through but replaced, like a plain file, when the new file takes its name.
int OutputFile_open_replacing(OutputFile* out, const char* name);

// Closes the file and gives it its final name, or, while files are held,
// keeps it complete under its temporary name until OutputFile_publish. When
// any write, the close or the rename failed, the temporary file is removed
// and the program ends with "ERROR: Failed to write file: %s\n" naming the
// final name.
void OutputFile_close(OutputFile* out);

// From now on the files closed are held: the files of one set take their
// final names together, only once every one of them is complete. Temporary
// files that never take their final names, because the program ends with an
// error first, are removed when it exits.
void OutputFile_hold();
// True when a held file is to take the name.
bool OutputFile_held(const char* name);
// Gives the held files their final names, in the order they were closed, and
// ends the holding.
void OutputFile_publish();

// Test seam: when set, called with each output file as soon as it is open,
// before anything is written to it. The program never sets it.
extern void (*OutputFile_opened_hook)(FILE* fp, const char* name);

#endif
