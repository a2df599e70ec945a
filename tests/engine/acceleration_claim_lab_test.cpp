// The acceleration claim of a network namespace, held by another process (a
// forked child standing for another engine) in the lab's "client": a start
// is refused naming the holder, the undo of leftovers does not run, a start
// waits for a holder that is ending, and the claim of one namespace says
// nothing about another.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/acceleration_claim.h"
#include "tests/lab/lab_fixture.h"
#include "tests/support/log_capture.h"

namespace {

class AccelerationClaimLab : public vlab::LabTest {
protected:
    void TearDown() override {
        end_holder();
        lab().client().in([] {
            engine::release_acceleration();
            return 0;
        });
        vlab::LabTest::TearDown();
    }

    // Another process takes the claim in "client" and holds it until told
    // to end; true once it holds it. With a uid, the holder first becomes
    // that user, without any capability (a local process squatting on the
    // name).
    bool start_holder(uid_t uid = 0) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(end_) != 0)
            return false;
        holder_ = lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            close(ready[0]);
            close(end_[1]);  // the end comes when the test closes its copy
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(1);
            const char held = engine::claim_acceleration(0) == 0 ? '1' : '0';
            (void)!write(ready[1], &held, 1);
            char c;
            (void)!read(end_[0], &c, 1);
            _exit(0);
        });
        close(ready[1]);
        char held = 0;
        const bool ok = holder_ > 0 && read(ready[0], &held, 1) == 1 && held == '1';
        close(ready[0]);
        return ok;
    }

    // Tells the holder to end (it does at once); reaped by end_holder.
    void let_holder_go() {
        if (end_[1] >= 0) {
            close(end_[1]);
            end_[1] = -1;
        }
    }

    void end_holder() {
        let_holder_go();
        if (holder_ > 0) {
            int status = 0;
            waitpid(holder_, &status, 0);
            holder_ = -1;
        }
        if (end_[0] >= 0) {
            close(end_[0]);
            end_[0] = -1;
        }
    }

    pid_t holder_ = -1;
    int end_[2] = {-1, -1};
};

TEST_F(AccelerationClaimLab, AnotherProcesssClaimRefusesTheStartAndTheUndo) {
    ASSERT_TRUE(start_holder());
    auto& c = lab().client();
    const std::string holder = "process " + std::to_string(holder_) + " of user 0";
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }), holder);

    test_log::LogMark mark;
    EXPECT_EQ(c.in([] { return engine::claim_acceleration(0); }), -1);
    EXPECT_TRUE(mark.has("another acceleration runs in this network namespace (" + holder +
                         "): this start is refused, that acceleration goes on"))
        << mark.since();
    bool ran = false;
    EXPECT_FALSE(
        c.in([&] { return engine::unless_another_accelerates("clean-up", [&] { ran = true; }); }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(mark.has("clean-up skipped: another acceleration runs in this network namespace (" +
                         holder + ")"))
        << mark.since();

    // The claim is the namespace's: "wan" has none.
    EXPECT_EQ(lab().wan().in([] { return engine::acceleration_holder(); }), "");
}

TEST_F(AccelerationClaimLab, AHolderWithoutTheNetworkCapabilityKeepsNoEngineFromItsWork) {
    constexpr uid_t kLocalUser = 64890;
    ASSERT_TRUE(start_holder(kLocalUser));
    auto& c = lab().client();
    const std::string holder =
        "process " + std::to_string(holder_) + " of user " + std::to_string(kLocalUser);
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }), holder);

    test_log::LogMark mark;
    EXPECT_EQ(c.in([] { return engine::claim_acceleration(0); }), 0);
    EXPECT_TRUE(mark.has("the acceleration claim is held by " + holder +
                         ", which lacks the network capability and so accelerates nothing: "
                         "this start goes on without the claim"))
        << mark.since();
    bool ran = false;
    EXPECT_TRUE(
        c.in([&] { return engine::unless_another_accelerates("clean-up", [&] { ran = true; }); }));
    EXPECT_TRUE(ran);
}

TEST_F(AccelerationClaimLab, AStartWaitsForAnEndingHolderAndThenHoldsTheClaim) {
    ASSERT_TRUE(start_holder());
    auto& c = lab().client();
    let_holder_go();
    EXPECT_EQ(c.in([] { return engine::claim_acceleration(60000); }), 0);
    end_holder();
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }),
              "process " + std::to_string(getpid()) + " of user 0");
    // Held here: the undo runs, and the claim stays until it is released.
    bool ran = false;
    EXPECT_TRUE(
        c.in([&] { return engine::unless_another_accelerates("clean-up", [&] { ran = true; }); }));
    EXPECT_TRUE(ran);
    c.in([] {
        engine::release_acceleration();
        return 0;
    });
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }), "");
}

}  // namespace
