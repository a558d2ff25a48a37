// The IPC objects: what InitSocketServer creates, what a failure leaves, what
// shutdown removes, and the removal of stale objects before a second attempt.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "ipc_objects.h"
#include "log_sink.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::TextFormat;
using tavixtest::DaemonIpc;
using tavixtest::FindDaemonIpc;

// Checks System V semaphores and shared memory from outside the server: the objects are looked up
// again with FindDaemonIpc and their modes, sizes and contents read from the kernel. Such objects
// outlive the process that made them, so the tests begin in a root chosen to have none and remove
// what is left at the end. Starts and shutdowns are then run in turn, with a planted object or a
// second process in the way, and the set of objects that remains is compared after each step.
mode_t SemaphoreMode(int id) {
    struct semid_ds info {};
    // On Linux the caller has to define this union for semctl's fourth argument itself.
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &info;
    semctl(id, 0, IPC_STAT, arg);
    // info starts zeroed, so a failed semctl gives mode 0 and fails the comparison with 0660.
    return info.sem_perm.mode & 0777;
}

// As with the semaphores, a failed call leaves zeros, which match neither the expected size nor
// the expected mode.
struct shmid_ds SegmentInfo(int id) {
    struct shmid_ds info {};
    shmctl(id, IPC_STAT, &info);
    return info;
}

class IpcObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    }
    // Runs after a failed assertion too, so objects left by a broken test do not disturb the next
    // one.
    void TearDown() override { tavixtest::RemoveDaemonIpc(); }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
};

TEST_F(IpcObjectsTest, CreatesFourObjectsForTheDaemonsUserAndGroupOnly) {
    SocketServer server;
    ASSERT_EQ(InitSocketServer(server, TAVIX_SOCKET_PATH), 1);
    DaemonIpc ipc = FindDaemonIpc();
    ASSERT_TRUE(ipc.all());
    // The lookup goes by key and the server holds ids; equal values show that both mean the same
    // object.
    EXPECT_EQ(ipc.countsSem, server.countsSemId);
    EXPECT_EQ(ipc.layoutSem, server.layoutSemId);
    EXPECT_EQ(ipc.countsShm, server.countsShmId);
    EXPECT_EQ(ipc.firmwareShm, server.firmwareShmId);

    // A fresh counts semaphore can be taken sixteen times by one before a taker blocks, the layout
    // semaphore once.
    EXPECT_EQ(semctl(ipc.countsSem, 0, GETVAL), 16);
    EXPECT_EQ(semctl(ipc.layoutSem, 0, GETVAL), 1);
    EXPECT_EQ(SemaphoreMode(ipc.countsSem), 0660u);
    EXPECT_EQ(SemaphoreMode(ipc.layoutSem), 0660u);
    EXPECT_EQ(SegmentInfo(ipc.countsShm).shm_segsz, 903984u);
    EXPECT_EQ(SegmentInfo(ipc.firmwareShm).shm_segsz, 11876u);
    // The mask drops status bits that the kernel keeps in the same field.
    EXPECT_EQ(SegmentInfo(ipc.countsShm).shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(SegmentInfo(ipc.firmwareShm).shm_perm.mode & 0777, 0660u);

    // A fresh 'M' reads as an empty ring of 1200; a fresh 'F' is all zero.
    auto* counts = static_cast<const uint8_t*>(shmat(ipc.countsShm, nullptr, SHM_RDONLY));
    // shmat reports failure as the address -1, not as null.
    ASSERT_NE(counts, reinterpret_cast<const uint8_t*>(-1));
    // Low byte first: 1200 is 0xB0 + 0x04 * 256. The shift binds tighter than the OR.
    EXPECT_EQ(counts[0] | counts[1] << 8, 1200);
    // ASSERT stops at the first wrong byte instead of reporting up to 1582 of them.
    for (size_t i = 2; i < 1584; ++i) ASSERT_EQ(counts[i], 0) << "byte " << i;
    // Detached before the shutdown, because a removed segment lives on until its last detach.
    shmdt(counts);
    auto* firmware = static_cast<const uint8_t*>(shmat(ipc.firmwareShm, nullptr, SHM_RDONLY));
    ASSERT_NE(firmware, reinterpret_cast<const uint8_t*>(-1));
    for (size_t i = 0; i < 11876; ++i) ASSERT_EQ(firmware[i], 0) << "byte " << i;
    shmdt(firmware);

    struct stat st {};
    ASSERT_EQ(stat(root_->path(TAVIX_SOCKET_PATH).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    ShutdownSocketServer(server);
    EXPECT_TRUE(FindDaemonIpc().none());
    // The socket file stays until the next start removes it.
    EXPECT_TRUE(root_->exists(TAVIX_SOCKET_PATH));
    SocketServer next;
    // bind fails on a path that exists, so this start succeeds only if the old socket file was
    // removed first.
    ASSERT_EQ(InitSocketServer(next, TAVIX_SOCKET_PATH), 1);
    ShutdownSocketServer(next);
}

TEST_F(IpcObjectsTest, AnObjectLeftBehindFailsTheStartAndIsRemovedForTheSecond) {
    struct Case {
        char projectId;
        bool semaphore;
        const char* message;
    } cases[] = {
        {'S', true, SPROCKD_MSG_NO_SEMAPHORE},
        {'L', true, SPROCKD_MSG_NO_SEMAPHORE},
        {'M', false, SPROCKD_MSG_NO_MEMORY},
        {'F', false, SPROCKD_MSG_NO_MEMORY},
    };
    const std::string keyPath = IpcKeyPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.projectId));
        // ftok derives the key from the file and the letter, so the planted object takes the very
        // key the daemon will ask for.
        key_t key = ftok(keyPath.c_str(), c.projectId);
        // A smaller stale segment than the daemon's: removed all the same.
        int stale = c.semaphore ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0600)
                                : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(stale, 0);

        SocketServer server;
        EXPECT_EQ(InitSocketServer(server, TAVIX_SOCKET_PATH), 0);
        EXPECT_TRUE(sink_->waitForText(TextFormat(c.message, keyPath.c_str(), c.projectId)));
        // Everything the failed attempt made is gone again; the stale object stays.
        DaemonIpc ipc = FindDaemonIpc();
        int left[] = {ipc.countsSem, ipc.layoutSem, ipc.countsShm, ipc.firmwareShm};
        const char order[] = "SLMF";
        // Both arrays are in the order S, L, M, F. An id of 0 or more means found, and that must
        // be true for the planted letter alone.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(left[i] >= 0, order[i] == c.projectId) << order[i];
        EXPECT_EQ(server.listenSocket, -1);

        EXPECT_EQ(RemoveStaleIpc(), 1);
        EXPECT_TRUE(FindDaemonIpc().none());
        // Uses the same server object again, so the failed attempt must have left it fit for a new
        // start.
        ASSERT_EQ(InitSocketServer(server, TAVIX_SOCKET_PATH), 1);
        ShutdownSocketServer(server);
        sink_->clear();
    }
}

TEST_F(IpcObjectsTest, ObjectsOfARunningDaemonAreNotRemoved) {
    const std::string keyPath = IpcKeyPath();
    // One pipe tells the parent that the child's objects exist, the other keeps the child alive
    // until the parent has finished its checks.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    tavixtest::Child owner([&] {
        SocketServer server;
        // Sends 1 for success and 0 for failure, so the parent stops at once if the child could
        // not start.
        char byte = InitSocketServer(server, TAVIX_SOCKET_PATH) ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        ShutdownSocketServer(server);
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);

    EXPECT_EQ(RemoveStaleIpc(), 0);
    EXPECT_TRUE(FindDaemonIpc().all());
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_IPC_IN_USE, keyPath.c_str(), static_cast<int>(owner.pid()))));
    SocketServer second;
    // A start beside a running daemon fails, and its cleanup must spare the objects it did not
    // make.
    EXPECT_EQ(InitSocketServer(second, TAVIX_SOCKET_PATH), 0);

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    // Waiting for the exit makes sure that the child's shutdown is over before the objects are
    // looked up.
    EXPECT_EQ(owner.wait(), 0);
    EXPECT_TRUE(FindDaemonIpc().none());
}

}  // namespace
