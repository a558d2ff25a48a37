// ipc_objects.cpp - the daemon's semaphores and shared-memory segments.
//
// Created in the order S, L, M, F and removed in the order M, F, L, S. A
// failure undoes every earlier step, so a failed start leaves nothing behind.
#include "ipc_objects.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "socket_server.h"
#include "texts.h"

namespace {

// Logs an IPC failure at ERROR, keeping errno for the caller's report.
__attribute__((format(printf, 1, 2))) void LogIpcError(const char* format, ...) {
    int saved = errno;
    char text[LOG_RECORD_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", text);
    errno = saved;
}

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// A set of one semaphore with the given value; -1 on failure (logged).
int CreateSemaphore(const std::string& keyPath, char projectId, int value) {
    key_t key = ftok(keyPath.c_str(), projectId);
    if (key == -1) {
        LogIpcError(SPROCKD_MSG_NO_KEY, keyPath.c_str(), projectId);
        return -1;
    }
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcMode);
    if (id == -1) {
        LogIpcError(SPROCKD_MSG_NO_SEMAPHORE, keyPath.c_str(), projectId);
        return -1;
    }
    SemArg arg;
    arg.val = value;
    if (semctl(id, 0, SETVAL, arg) == -1) {
        LogIpcError(SPROCKD_MSG_NO_SEMAPHORE_VALUE, keyPath.c_str(), projectId, value);
        semctl(id, 0, IPC_RMID);
        return -1;
    }
    return id;
}

// A segment of the given size, attached; -1 on failure (logged).
int CreateSegment(const std::string& keyPath, char projectId, size_t size, void** attached) {
    key_t key = ftok(keyPath.c_str(), projectId);
    if (key == -1) {
        LogIpcError(SPROCKD_MSG_NO_KEY, keyPath.c_str(), projectId);
        return -1;
    }
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kIpcMode);
    if (id == -1) {
        LogIpcError(SPROCKD_MSG_NO_MEMORY, keyPath.c_str(), projectId);
        return -1;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        LogIpcError(SPROCKD_MSG_NO_ATTACH, keyPath.c_str(), projectId);
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    *attached = address;
    return id;
}

void RemoveSemaphoreId(int& id) {
    if (id != -1) semctl(id, 0, IPC_RMID);
    id = -1;
}

void DetachAndRemove(int& id, void* address) {
    if (address != nullptr) shmdt(address);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
    id = -1;
}

// Whether the process runs: a killed process that its parent has not reaped
// yet still answers kill(pid, 0), so its state in /proc is asked as well.
bool ProcessRuns(pid_t pid) {
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return errno != ENOENT;  // without /proc, kill's answer holds
    char text[512];
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // "pid (name) state ...": the name may hold anything, so the last ')'.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ') return true;
    return close[2] != 'Z' && close[2] != 'X';
}

// The pid of a running process other than this one that created the segment
// under the key and that the segment is still attached to, else 0. A daemon
// stays attached while it serves, so a segment attached nowhere is stale even
// when its creator's pid has been given to another process.
pid_t LiveSegmentCreator(const char* keyPath, int projectId) {
    key_t key = ftok(keyPath, projectId);
    if (key == -1) return 0;
    int id = shmget(key, 0, 0);
    if (id == -1) return 0;
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) return 0;
    pid_t creator = info.shm_cpid;
    if (creator <= 0 || creator == getpid() || info.shm_nattch == 0) return 0;
    return ProcessRuns(creator) ? creator : 0;
}

}  // namespace

std::string IpcKeyPath() { return TavixRootedPath(TAVIX_IPC_KEY_PATH); }

int CreateIpcObjects(SocketServer& server) {
    const std::string keyPath = IpcKeyPath();
    void* counts = nullptr;
    void* firmware = nullptr;

    server.countsSemId = CreateSemaphore(keyPath, TAVIX_COUNTERS_SEM_PROJECT_ID, TAVIX_COUNTERS_SEM_UNITS);
    if (server.countsSemId == -1) return 0;
    server.layoutSemId = CreateSemaphore(keyPath, TAVIX_LAYOUT_SEM_PROJECT_ID, kLayoutSemUnits);
    if (server.layoutSemId != -1) {
        server.countsShmId =
            CreateSegment(keyPath, TAVIX_COUNTERS_SEG_PROJECT_ID, TAVIX_COUNTERS_SEGMENT_SIZE, &counts);
        if (server.countsShmId != -1) {
            server.firmwareShmId =
                CreateSegment(keyPath, TAVIX_FIRMWARE_SEG_PROJECT_ID, TAVIX_FIRMWARE_SEGMENT_SIZE, &firmware);
            if (server.firmwareShmId != -1) {
                server.countsShm = static_cast<HWCountsShared*>(counts);
                std::memset(server.countsShm, 0, TAVIX_COUNTERS_HEAD_SIZE);
                server.countsShm->capacity = TAVIX_COUNTERS_RING_CAPACITY;
                server.firmwareShm = static_cast<FirmwareTransferShared*>(firmware);
                std::memset(server.firmwareShm, 0, TAVIX_FIRMWARE_SEGMENT_SIZE);
                return 1;
            }
            DetachAndRemove(server.countsShmId, counts);
        }
        RemoveSemaphoreId(server.layoutSemId);
    }
    RemoveSemaphoreId(server.countsSemId);
    return 0;
}

void DetachCountsMemory(SocketServer& server) {
    std::lock_guard<std::recursive_mutex> lock(server.mutex);
    if (server.countsShm == nullptr && server.countsShmId == -1) return;
    if (server.countsShm != nullptr) {
        std::memcpy(server.detachedPortStates, server.countsShm->portStates, sizeof server.detachedPortStates);
        server.portStatesKept = true;
    }
    void* address = server.countsShm;
    server.countsShm = nullptr;
    DetachAndRemove(server.countsShmId, address);
}

void RemoveIpcObjects(SocketServer& server) {
    std::lock_guard<std::recursive_mutex> lock(server.mutex);
    DetachCountsMemory(server);
    void* firmware = server.firmwareShm;
    server.firmwareShm = nullptr;
    DetachAndRemove(server.firmwareShmId, firmware);
    RemoveSemaphoreId(server.layoutSemId);
    RemoveSemaphoreId(server.countsSemId);
}

int RemoveSemaphore(const char* keyPath, int projectId) {
    key_t key = ftok(keyPath, projectId);
    if (key == -1) return 0;
    int id = semget(key, 0, 0);
    if (id == -1) return 0;
    return semctl(id, 0, IPC_RMID) == 0 ? 1 : 0;
}

int RemoveSharedMemory(const char* keyPath, int projectId) {
    key_t key = ftok(keyPath, projectId);
    if (key == -1) return 0;
    // Size 0 finds a segment of any size, so that one left by a different
    // build does not block every later start.
    int id = shmget(key, 0, 0);
    if (id == -1) return 0;
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 1 : 0;
}

int RemoveStaleIpc() {
    const std::string keyPath = IpcKeyPath();
    for (char projectId : {TAVIX_COUNTERS_SEG_PROJECT_ID, TAVIX_FIRMWARE_SEG_PROJECT_ID}) {
        pid_t owner = LiveSegmentCreator(keyPath.c_str(), projectId);
        if (owner != 0) {
            LogIpcError(SPROCKD_MSG_IPC_IN_USE, keyPath.c_str(), static_cast<int>(owner));
            return 0;
        }
    }
    RemoveSemaphore(keyPath.c_str(), TAVIX_COUNTERS_SEM_PROJECT_ID);
    RemoveSemaphore(keyPath.c_str(), TAVIX_LAYOUT_SEM_PROJECT_ID);
    RemoveSharedMemory(keyPath.c_str(), TAVIX_COUNTERS_SEG_PROJECT_ID);
    RemoveSharedMemory(keyPath.c_str(), TAVIX_FIRMWARE_SEG_PROJECT_ID);
    return 1;
}
