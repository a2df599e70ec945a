// The acceleration claim of a network namespace, held by another process (a
// forked child standing for another engine) in the lab's "client": a start
// is refused naming the holder, the undo of leftovers does not run, a start
// waits for a holder that is ending, and the claim of one namespace says
// nothing about another. Throw-away users squatting on what an engine holds
// (the local socket name that was the claim, the claim link's name), without
// the capability or with it in a user namespace of their own, refuse and
// block nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "engine/acceleration_claim.h"
#include "tests/engine/capable_engine.h"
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

    // Another process (root, with the capability) takes the claim in
    // "client" and holds it until told to end; true once it holds it.
    bool start_holder() {
        int ready[2];
        if (pipe(ready) != 0 || pipe(end_) != 0)
            return false;
        holder_ = lab().client().in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            close(ready[0]);
            close(end_[1]);  // the end comes when the test closes its copy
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

using capable_engine::Squat;

struct SquatCase {
    const char* name;
    Squat how;
};

void PrintTo(const SquatCase& c, std::ostream* os) {
    *os << c.name;
}

class ClaimSquatters : public AccelerationClaimLab,
                       public ::testing::WithParamInterface<SquatCase> {};

// A throw-away user squats while no engine accelerates: a start takes the
// claim and holds it (the holder named is this engine), the undo runs; while
// a real engine then holds the claim, a start is refused and the undo
// skipped, both naming that engine, the squatter still there.
TEST_P(ClaimSquatters, RefuseNothingAndHideNoEngine) {
    const SquatCase& param = GetParam();
    const uid_t user = capable_engine::free_id(64890);
    ASSERT_NE(user, 0u);
    auto& c = lab().client();
    const capable_engine::Squatter squatter([&](auto f) { return c.in(f); }, user, param.how);
    ASSERT_GT(squatter.pid(), 0);
    const std::string& report = squatter.report();
    const std::string wanted = param.how == Squat::kPlain       ? "br"
                               : param.how == Squat::kOwnUserNs ? "bcr"
                                                                : "bcqr";
    EXPECT_EQ(report, wanted) << "b: bound, c: CAP_NET_ADMIN in CapEff, q: queue full, r: the "
                                 "claim link refused to the squatter";

    const std::string me = "process " + std::to_string(getpid()) + " of user 0";
    test_log::LogMark mark;
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }), "");
    EXPECT_EQ(c.in([] { return engine::claim_acceleration(0); }), 0) << mark.since();
    EXPECT_EQ(c.in([] { return engine::acceleration_holder(); }), me);
    bool ran = false;
    EXPECT_TRUE(
        c.in([&] { return engine::unless_another_accelerates("clean-up", [&] { ran = true; }); }));
    EXPECT_TRUE(ran);
    c.in([] {
        engine::release_acceleration();
        return 0;
    });
    ran = false;
    EXPECT_TRUE(c.in([&] {
        return engine::unless_another_accelerates("restore", [&] { ran = true; });
    })) << mark.since();
    EXPECT_TRUE(ran);

    // A real engine holds the claim: the refusal names it, not the squatter.
    ASSERT_TRUE(start_holder());
    const std::string holder = "process " + std::to_string(holder_) + " of user 0";
    EXPECT_EQ(c.in([] { return engine::claim_acceleration(0); }), -1);
    ran = false;
    EXPECT_FALSE(
        c.in([&] { return engine::unless_another_accelerates("clean-up", [&] { ran = true; }); }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(mark.has("another acceleration runs in this network namespace (" + holder +
                         "): this start is refused, that acceleration goes on"))
        << mark.since();
    EXPECT_TRUE(mark.has("clean-up skipped: another acceleration runs in this network namespace (" +
                         holder + ")"))
        << mark.since();
    EXPECT_FALSE(mark.has("acceleration claim cannot be")) << mark.since();
}

INSTANTIATE_TEST_SUITE_P(Squatters, ClaimSquatters,
                         ::testing::Values(SquatCase{"Plain", Squat::kPlain},
                                           SquatCase{"OwnUserNamespace", Squat::kOwnUserNs},
                                           SquatCase{"FullQueue", Squat::kFullQueueOwnNs}),
                         [](const auto& info) { return std::string(info.param.name); });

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
