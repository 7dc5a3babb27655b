#include "inverse/parallel_kernel.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "inverse/kernel_steps.hpp"

namespace kelmora::kernel {
namespace {

// What the threads of one call share, who writes it, who reads it, and what
// orders the two. Nothing else is shared: each thread's area (its slots,
// blocks, runs and kept blocks) is its own.
//
//   datum                                 writer                      readers                   ordered by
//   the ready heaps, tasksLeft, each      the thread holding the      the same                  the team's mutex
//   SharedNode's plain fields, the two    mutex (takeWork, finish*,
//   shared areas' fields and slots        activateShared)
//   Z's entries of a unit, and its        the thread computing the    its descendants' units    the mutex: a unit's
//   rows when the kernel writes them      unit (or its jobs; a        (and its jobs)            children are pushed
//   (the result)                          shared one's rows, the                                ready after it ends;
//                                         thread activating it)                                 its jobs taken after
//                                                                                               it is activated
//   a shared supernode's gathered         its gather jobs             its row jobs              gathered (JobsDone)
//   lower triangle of Z(T, T)
//   rows of T and their mirrors above     its row jobs                its panels                rowsReported, one
//   the diagonal block                                                                          Progress per row job
//   a panel's columns and mirrors         the panel's job             the panel above it        wavefront, one
//                                                                                               Progress per panel
//   the first shared area's previous      the first shared            the second shared         rowsDone (JobsDone),
//   block                                 supernode's row jobs        supernode, working there  read under the mutex
//   abandoned                             any thread that stops       every thread              relaxed: the threads
//                                                                                               are joined before the
//                                                                                               call returns
//
// Each job of a shared supernode writes its own rows of the block and of Z,
// never an entry another job writes, so these orders are all there is.

// A supernode that all threads share, in jobs taken in this order: the
// gather of Z(T, T) from P by chunks of T's columns (a job of rows gathers its
// own rows from the previous block instead), the rows of T by chunks of rows,
// then the diagonal block's panels from the last. A job waits only for jobs
// of its supernode taken before it, which running threads hold, so the waits
// always end.
//
// Two may be shared at once. The diagonal block's panels go one after the
// other, so near its end a supernode holds fewer jobs than there are threads;
// the next split supernode, ready in another subtree, then starts in the first
// one's previous block, which the first no longer reads once its rows are
// done. The second supernode's block serves no later supernode. When the first
// one ends before the second, its block is where the second one works, so the
// next one in the first slot starts in the first area's previous block, and
// the block it held is lost to the children that would have read it (they
// gather from P).
// How many jobs of one kind a shared supernode has finished: each adds one
// with release once its writes are done, and a job that needs them all waits
// with acquire for the full count. Restarted (relaxed) only while no job of
// the supernode runs, under the team's lock.
class JobsDone {
  public:
    void restart() { count_.store(0, std::memory_order_relaxed); }
    void add() { count_.fetch_add(1, std::memory_order_release); }
    std::size_t seen() const { return count_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::size_t> count_{0};
};

struct SharedNode {
    bool active = false;
    std::int32_t unit = -1;
    Supernode node;
    std::size_t gatherChunk = 1;
    std::size_t gatherJobs = 0;
    std::size_t rowChunk = tileRows;
    std::size_t rowJobs = 0;
    std::size_t panels = 0;
    std::size_t nextJob = 0;
    std::size_t jobCount = 0;
    std::size_t jobsDone = 0;
    JobsDone gathered;
    JobsDone rowsDone;
};

struct Work {
    enum Kind { Finished, Job, Task } kind = Finished;
    std::int32_t unit = -1;
    std::size_t job = 0;
    std::size_t slot = 0;
};

// What the threads of one call share.
struct Team {
    Team(const KernelPlan& p, const CompressedColumns& f, const ResultColumns& z, KernelWorkspace& w,
         const CompressedColumns* r)
        : plan(p), factor(f), inverse(z), ws(w), rowsOf(r) {}

    const KernelPlan& plan;
    const CompressedColumns& factor;
    const ResultColumns& inverse;
    KernelWorkspace& ws;
    // Where the result's rows come from, when the units write them.
    const CompressedColumns* rowsOf;
    std::mutex mutex;
    std::condition_variable wake;
    // Tasks ready to start, most work below them first; shared supernodes
    // apart, since they wait for a shared slot.
    std::int32_t* ownReady = nullptr;
    std::size_t ownCount = 0;
    std::int32_t* sharedReady = nullptr;
    std::size_t sharedCount = 0;
    std::int64_t tasksLeft = 0;
    std::atomic<bool> abandoned{false};
    SharedNode shared[2];

    WorkArea& sharedArea(std::size_t slot) { return ws.areas[static_cast<std::size_t>(plan.threads) + slot]; }
    std::int32_t* wavefront(std::size_t slot) { return ws.wavefront.data() + slot * (ws.wavefront.size() / 2); }
    std::int32_t* rowsReported(std::size_t slot) {
        return ws.rowsReported.data() + slot * (ws.rowsReported.size() / 2);
    }
};

// The order of the ready heaps: the unit with the heavier path below it on top.
struct LighterPath {
    const KernelSchedule& sc;
    bool operator()(std::int32_t a, std::int32_t b) const {
        return sc.priority[a] < sc.priority[b] || (sc.priority[a] == sc.priority[b] && a < b);
    }
};

void pushReady(Team& run, std::int32_t unit) {
    const LighterPath before{run.plan.schedule};
    if (run.plan.sharedSupernode[unit]) {
        run.sharedReady[run.sharedCount++] = unit;
        std::push_heap(run.sharedReady, run.sharedReady + run.sharedCount, before);
    } else {
        run.ownReady[run.ownCount++] = unit;
        std::push_heap(run.ownReady, run.ownReady + run.ownCount, before);
    }
}

std::int32_t popReady(const KernelSchedule& sc, std::int32_t* heap, std::size_t& count) {
    std::pop_heap(heap, heap + count, LighterPath{sc});
    return heap[--count];
}

void releaseChildren(Team& run, std::int32_t unit) {
    const KernelSchedule& sc = run.plan.schedule;
    for (std::int32_t k = sc.childStart[unit]; k < sc.childStart[unit + 1]; ++k) pushReady(run, sc.children[k]);
}

// The first local row of the shared supernode's row job j.
std::size_t rowJobStart(const SharedNode& sh, std::size_t j) {
    if (j == 0) return sh.node.w;
    return std::min(sh.node.order, sh.node.w / tileRows * tileRows + j * sh.rowChunk);
}

std::size_t roundUpToPanels(std::size_t rows) { return (rows + tileRows - 1) / tileRows * tileRows; }

bool hasJobs(const SharedNode& sh) { return sh.active && sh.nextJob < sh.jobCount; }

// Whether every job of rows has finished its columns down to li, mirrors
// included: all that a panel of the diagonal block from row li reads of them.
// The jobs of rows come before the panels, so all have started by then.
bool rowsPassed(Team& run, std::size_t slot, std::size_t li) {
    std::int32_t* reported = run.rowsReported(slot);
    const auto column = static_cast<std::int32_t>(li);
    for (std::size_t j = 0; j < run.shared[slot].rowJobs; ++j)
        if (Progress(reported + j).seen() > column) return false;
    return true;
}

// The first row of the panel that the shared supernode's panel job takes.
std::size_t panelStart(const SharedNode& sh, std::size_t job) {
    return (sh.panels - 1 - (job - sh.gatherJobs - sh.rowJobs)) * tileRows;
}

// Whether the slot's next job can start about at once. A panel of the
// diagonal block waits for every job of rows and for the later panels to
// finish the columns of its rows; a work area that takes it early only spins, while
// it could work on the other slot. The jobs of rows have then passed them, the
// next panel has at least done its own columns, and the columns this panel
// waits for are next.
bool nextJobReady(Team& run, std::size_t slot) {
    const SharedNode& sh = run.shared[slot];
    const std::size_t firstPanelJob = sh.gatherJobs + sh.rowJobs;
    if (sh.nextJob < firstPanelJob) return true;
    const std::size_t k = panelStart(sh, sh.nextJob) / tileRows;
    if (!rowsPassed(run, slot, k * tileRows)) return false;
    if (k + 1 == sh.panels) return true;
    const std::int32_t below = Progress(run.wavefront(slot) + k + 1).seen();
    return static_cast<std::size_t>(below) <= (k + 1) * tileRows;
}

Work takeJob(SharedNode& sh, std::size_t slot) { return {Work::Job, sh.unit, sh.nextJob++, slot}; }

// Whether the first shared supernode has done with its previous block: it
// reads it only in its jobs of rows, when it gathers from there.
bool previousBlockFree(const SharedNode& first) {
    return !first.node.fromPrevious || first.rowsDone.seen() == first.rowJobs;
}

// Lends the first shared area's previous block to the second one, whose
// supernode then works in it. Its rows leave the first area's slots, but the
// first area's fields stay as they are: jobs of its supernode copy them.
void lendPreviousBlock(const WorkArea& first, WorkArea& second) {
    forgetPreviousRows(first.cache);
    second.block = first.cache.previous.block;
}

// The first area's block, while the second supernode works there: the first
// area's previous one instead (no job of the first area runs).
void reclaimBlock(WorkArea& first) {
    forgetPreviousRows(first.cache);
    first.cache.previous.order = 0;
    std::swap(first.block, first.cache.previous.block);
}

// Sets up the next split supernode and its jobs in the slot; under the lock.
void activateShared(Team& run, std::size_t slot, std::int32_t unit) {
    SharedNode& sh = run.shared[slot];
    const auto threads = static_cast<std::size_t>(run.plan.threads);
    if (slot == 1)
        lendPreviousBlock(run.sharedArea(0), run.sharedArea(1));
    else if (run.shared[1].active)
        reclaimBlock(run.sharedArea(0));
    sh.unit = unit;
    if (run.rowsOf) writeResultRows(*run.rowsOf, run.inverse, run.plan.blockFirst[unit], unit);
    sh.node = beginSupernode(run.factor, run.inverse, run.sharedArea(slot), run.plan.blockFirst[unit], unit, true);
    const std::size_t w = sh.node.w;
    const std::size_t belowCount = sh.node.order - w;
    sh.gatherChunk = std::max<std::size_t>(8, (belowCount + 4 * threads - 1) / (4 * threads));
    sh.gatherJobs = sh.node.fromPrevious ? 0 : (belowCount + sh.gatherChunk - 1) / sh.gatherChunk;
    sh.rowChunk = roundUpToPanels(std::max<std::size_t>(1, belowCount / (8 * threads)));
    sh.rowJobs = belowCount == 0 ? 0 : (sh.node.order - w / tileRows * tileRows + sh.rowChunk - 1) / sh.rowChunk;
    sh.panels = (w + tileRows - 1) / tileRows;
    std::int32_t* wavefront = run.wavefront(slot);
    for (std::size_t k = 0; k < sh.panels; ++k)
        Progress(wavefront + k).start(static_cast<std::int32_t>(std::min((k + 1) * tileRows, w)));
    std::int32_t* reported = run.rowsReported(slot);
    for (std::size_t j = 0; j < sh.rowJobs; ++j) Progress(reported + j).start(static_cast<std::int32_t>(w));
    sh.gathered.restart();
    sh.rowsDone.restart();
    sh.nextJob = 0;
    sh.jobsDone = 0;
    sh.jobCount = sh.gatherJobs + sh.rowJobs + sh.panels;
    sh.active = true;
    run.wake.notify_all();
}

// What the area does next; waits while there is nothing to take. Throws
// Abandoned when another area stopped, and Interrupted on the caller's area.
Work takeWork(Team& run, WorkArea& area, bool callersThread) {
    std::unique_lock lock(run.mutex);
    for (;;) {
        if (run.abandoned.load(std::memory_order_relaxed)) throw Abandoned();
        SharedNode& first = run.shared[0];
        SharedNode& second = run.shared[1];
        if (hasJobs(first) && nextJobReady(run, 0)) return takeJob(first, 0);
        if (hasJobs(second) && nextJobReady(run, 1)) return takeJob(second, 1);
        if (run.sharedCount > 0 && !first.active) {
            activateShared(run, 0, popReady(run.plan.schedule, run.sharedReady, run.sharedCount));
            continue;
        }
        if (run.sharedCount > 0 && first.active && !second.active && previousBlockFree(first)) {
            activateShared(run, 1, popReady(run.plan.schedule, run.sharedReady, run.sharedCount));
            continue;
        }
        if (run.ownCount > 0) return {Work::Task, popReady(run.plan.schedule, run.ownReady, run.ownCount), 0};
        if (hasJobs(first)) return takeJob(first, 0);
        if (hasJobs(second)) return takeJob(second, 1);
        if (run.tasksLeft == 0) return {};
        if (callersThread) {
            run.wake.wait_for(lock, std::chrono::milliseconds(2));
            checkStop(area);
        } else {
            run.wake.wait(lock);
        }
    }
}

void runSharedJob(Team& run, WorkArea& area, std::size_t slot, std::size_t job) {
    SharedNode& sh = run.shared[slot];
    // The shared supernode's scratch, with this thread's questions whether to stop.
    WorkArea view = run.sharedArea(slot);
    view.poll = area.poll;
    view.abandoned = area.abandoned;
    const Supernode& node = sh.node;
    const std::size_t belowCount = node.order - node.w;
    if (job < sh.gatherJobs) {
        gatherBelow(run.inverse, view, node, job * sh.gatherChunk, std::min(belowCount, (job + 1) * sh.gatherChunk));
        sh.gathered.add();
    } else if (job < sh.gatherJobs + sh.rowJobs) {
        spinUntil(view, [&] { return sh.gathered.seen() == sh.gatherJobs; });
        const std::size_t j = job - sh.gatherJobs;
        const Progress reported(run.rowsReported(slot) + j);
        rowsBelow(run.plan.target, run.factor, view, node, rowJobStart(sh, j), rowJobStart(sh, j + 1), &reported);
        sh.rowsDone.add();
    } else {
        const std::size_t q0 = panelStart(sh, job);
        spinUntil(view, [&] { return sh.gathered.seen() == sh.gatherJobs && rowsPassed(run, slot, q0); });
        const Wavefront wavefront{run.wavefront(slot)};
        diagonalRows(run.plan.target, run.factor, run.inverse, view, node, q0, std::min(q0 + tileRows, node.w),
                     &wavefront);
    }
    area.poll = view.poll;
}

void finishSharedJob(Team& run, std::size_t slot) {
    const std::lock_guard lock(run.mutex);
    SharedNode& sh = run.shared[slot];
    if (++sh.jobsDone < sh.jobCount) return;
    if (slot == 0)
        endSupernode(run.sharedArea(0), sh.node);
    else
        forgetSlots(run.sharedArea(1), sh.node);
    sh.active = false;
    releaseChildren(run, sh.unit);
    --run.tasksLeft;
    run.wake.notify_all();
}

// A work area that goes on with a child keeps the blocks kept for its subtree.
void runTask(Team& run, WorkArea& area, std::int32_t unit, bool continued) {
    const KernelSchedule& sc = run.plan.schedule;
    if (!continued) clearKeptBlocks(area.cache);
    if (!sc.bundled[unit]) {
        invertUnit(run.plan, run.factor, run.rowsOf, run.inverse, area, unit);
        return;
    }
    const std::int32_t first = sc.place[unit];
    for (std::int32_t k = first; k < first + sc.taskUnits[unit]; ++k)
        invertUnit(run.plan, run.factor, run.rowsOf, run.inverse, area, sc.sequence[k]);
}

// Ends a task. Returns the child that the area goes on with, −1 for none: the
// heaviest child that a thread takes alone, which finds its Z(T, T) in the
// block the area just finished, unless a shared supernode has jobs waiting.
std::int32_t finishTask(Team& run, std::int32_t unit) {
    const KernelSchedule& sc = run.plan.schedule;
    const std::lock_guard lock(run.mutex);
    --run.tasksLeft;
    std::int32_t next = -1;
    if (!sc.bundled[unit]) {
        const bool jobsWaiting = hasJobs(run.shared[0]) || hasJobs(run.shared[1]);
        for (std::int32_t k = sc.childStart[unit]; k < sc.childStart[unit + 1]; ++k) {
            const std::int32_t child = sc.children[k];
            if (jobsWaiting || run.plan.sharedSupernode[child] ||
                (next >= 0 && sc.priority[child] <= sc.priority[next])) {
                pushReady(run, child);
                continue;
            }
            if (next >= 0) pushReady(run, next);
            next = child;
        }
    }
    run.wake.notify_all();
    return next;
}

void runThread(Team& run, WorkArea& area, bool callersThread) {
    for (;;) {
        const Work work = takeWork(run, area, callersThread);
        if (work.kind == Work::Finished) return;
        if (work.kind == Work::Job) {
            runSharedJob(run, area, work.slot, work.job);
            finishSharedJob(run, work.slot);
        } else {
            for (std::int32_t unit = work.unit; unit >= 0;) {
                runTask(run, area, unit, unit != work.unit);
                unit = finishTask(run, unit);
            }
        }
    }
}

void workerThread(Team& run, WorkArea& area) {
    try {
        runThread(run, area, false);
    } catch (const Abandoned&) {
    }
}

// Ends the other areas and waits for them.
void abandon(Team& run) {
    {
        const std::lock_guard lock(run.mutex);
        run.abandoned.store(true, std::memory_order_relaxed);
    }
    run.wake.notify_all();
}

}  // namespace

void computeOnThreads(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                      KernelWorkspace& ws, const std::function<bool()>* stopRequested,
                      const CompressedColumns* rowsOf) {
    const KernelSchedule& sc = plan.schedule;
    Team run(plan, factor, inverse, ws, rowsOf);
    run.ownReady = ws.ownReady.data();
    run.sharedReady = ws.sharedReady.data();
    run.tasksLeft = sc.tasks;
    for (std::int32_t k = 0; k < sc.units; ++k)
        if (sc.unitParent[sc.sequence[k]] < 0 && sc.taskUnits[sc.sequence[k]] > 0) pushReady(run, sc.sequence[k]);

    for (int k = 0; k < plan.threads; ++k) {
        WorkArea& area = ws.areas[static_cast<std::size_t>(k)];
        area.poll = StopPoll(k == 0 ? stopRequested : nullptr, pollInterval);
        area.abandoned = &run.abandoned;
    }
    std::vector<std::thread> workers;
    try {
        workers.reserve(static_cast<std::size_t>(plan.threads - 1));
        for (int k = 1; k < plan.threads; ++k)
            workers.emplace_back(workerThread, std::ref(run), std::ref(ws.areas[static_cast<std::size_t>(k)]));
    } catch (const std::exception&) {
        // The threads that did start, the caller's among them, do the same work.
    }
    try {
        runThread(run, ws.areas[0], true);
    } catch (...) {
        abandon(run);
        for (std::thread& worker : workers) worker.join();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
}

}  // namespace kelmora::kernel
