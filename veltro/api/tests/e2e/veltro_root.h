// veltro_root.h - a fresh root for the veltro program: the daemon's store,
// the firmware key, the service's directories, an agreement version and the
// first administrator "admin" seeded from the environment.
#pragma once

#include <stdlib.h>

#include <memory>

#include "saved_objects.h"
#include "sprockd_process.h"
#include "test_keys.h"

namespace tavixtest {

inline std::unique_ptr<TempRoot> MakeVeltroRoot(const char* adminPassword) {
    std::unique_ptr<TempRoot> root = MakeIpcFreeRoot();
    MakeStoreDirs(*root);
    InstallTestPublicKey(*root);
    for (const char* dir : {"/tmp", "/var/auth", "/var/veltro", "/etc/defaults"}) root->makeDir(dir);
    root->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
    setenv("MUREN_FIRST_ADMIN_USER", "admin", 1);
    setenv("MUREN_FIRST_ADMIN_PASSWORD", adminPassword, 1);
    return root;
}

}  // namespace tavixtest
