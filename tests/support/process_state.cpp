// process_state.cpp - threads and open descriptors of this process.
#include "process_state.h"

#include <dirent.h>

namespace tavixtest {

namespace {
int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
}  // namespace

int ThreadCount() { return CountEntries("/proc/self/task"); }
int OpenFdCount() { return CountEntries("/proc/self/fd"); }

}  // namespace tavixtest
