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

// The supernode that all threads share, in jobs taken in this order: the
// gather of Z(T, T) from P by chunks of T's columns (a job of rows gathers its
// own rows from the previous block instead), the rows of T by chunks of rows,
// then the diagonal block's panels from the last. A job waits only for jobs
// taken before it, which running threads hold, so the waits always end.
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
    std::atomic<std::size_t> gathered{0};
    std::atomic<std::size_t> rowsDone{0};
};

struct Work {
    enum Kind { Finished, Job, Task } kind = Finished;
    std::int32_t unit = -1;
    std::size_t job = 0;
};

struct Run {
    Run(const CompressedColumns& f, const ResultColumns& z, KernelWorkspace& w) : factor(f), inverse(z), ws(w) {}

    const CompressedColumns& factor;
    const ResultColumns& inverse;
    KernelWorkspace& ws;
    std::mutex mutex;
    std::condition_variable wake;
    // Tasks ready to start, most work below them first; split supernodes
    // apart, since one is shared at a time.
    std::int32_t* ownReady = nullptr;
    std::size_t ownCount = 0;
    std::int32_t* splitReady = nullptr;
    std::size_t splitCount = 0;
    std::int64_t tasksLeft = 0;
    std::atomic<bool> abandoned{false};
    SharedNode shared;

    Lane& sharedLane() { return ws.lanes[static_cast<std::size_t>(ws.threads)]; }
};

// The order of the ready heaps: the unit with the heavier path below it on top.
struct LighterPath {
    const KernelSchedule& sc;
    bool operator()(std::int32_t a, std::int32_t b) const {
        return sc.priority[a] < sc.priority[b] || (sc.priority[a] == sc.priority[b] && a < b);
    }
};

void pushReady(Run& run, std::int32_t unit) {
    const LighterPath before{run.ws.schedule};
    if (run.ws.splitBlock[unit]) {
        run.splitReady[run.splitCount++] = unit;
        std::push_heap(run.splitReady, run.splitReady + run.splitCount, before);
    } else {
        run.ownReady[run.ownCount++] = unit;
        std::push_heap(run.ownReady, run.ownReady + run.ownCount, before);
    }
}

std::int32_t popReady(const KernelSchedule& sc, std::int32_t* heap, std::size_t& count) {
    std::pop_heap(heap, heap + count, LighterPath{sc});
    return heap[--count];
}

void releaseChildren(Run& run, std::int32_t unit) {
    const KernelSchedule& sc = run.ws.schedule;
    for (std::int32_t k = sc.childStart[unit]; k < sc.childStart[unit + 1]; ++k) pushReady(run, sc.children[k]);
}

// The first local row of the shared supernode's row job j.
std::size_t rowJobStart(const SharedNode& sh, std::size_t j) {
    if (j == 0) return sh.node.w;
    return std::min(sh.node.order, sh.node.w / tileRows * tileRows + j * sh.rowChunk);
}

std::size_t roundUpToPanels(std::size_t rows) { return (rows + tileRows - 1) / tileRows * tileRows; }

// Sets up the next split supernode and its jobs; under the lock.
void activateShared(Run& run, std::int32_t unit) {
    SharedNode& sh = run.shared;
    const auto threads = static_cast<std::size_t>(run.ws.threads);
    sh.unit = unit;
    sh.node = beginSupernode(run.factor, run.inverse, run.sharedLane(), run.ws.blockFirst[unit], unit, true);
    const std::size_t w = sh.node.w;
    const std::size_t belowCount = sh.node.order - w;
    sh.gatherChunk = std::max<std::size_t>(8, (belowCount + 4 * threads - 1) / (4 * threads));
    sh.gatherJobs = sh.node.fromPrevious ? 0 : (belowCount + sh.gatherChunk - 1) / sh.gatherChunk;
    sh.rowChunk = roundUpToPanels(std::max<std::size_t>(1, belowCount / (8 * threads)));
    sh.rowJobs = belowCount == 0 ? 0 : (sh.node.order - w / tileRows * tileRows + sh.rowChunk - 1) / sh.rowChunk;
    sh.panels = (w + tileRows - 1) / tileRows;
    for (std::size_t k = 0; k < sh.panels; ++k)
        run.ws.wavefront[k] = static_cast<std::int32_t>(std::min((k + 1) * tileRows, w));
    sh.gathered.store(0, std::memory_order_relaxed);
    sh.rowsDone.store(0, std::memory_order_relaxed);
    sh.nextJob = 0;
    sh.jobsDone = 0;
    sh.jobCount = sh.gatherJobs + sh.rowJobs + sh.panels;
    sh.active = true;
    run.wake.notify_all();
}

// What the lane does next; waits while there is nothing to take. Throws
// Abandoned when another lane stopped, and Interrupted on the caller's lane.
Work takeWork(Run& run, Lane& lane, bool callersLane) {
    std::unique_lock lock(run.mutex);
    for (;;) {
        if (run.abandoned.load(std::memory_order_relaxed)) throw Abandoned();
        SharedNode& sh = run.shared;
        if (sh.active && sh.nextJob < sh.jobCount) return {Work::Job, sh.unit, sh.nextJob++};
        if (!sh.active && run.splitCount > 0) {
            activateShared(run, popReady(run.ws.schedule, run.splitReady, run.splitCount));
            continue;
        }
        if (run.ownCount > 0) return {Work::Task, popReady(run.ws.schedule, run.ownReady, run.ownCount), 0};
        if (run.tasksLeft == 0) return {};
        if (callersLane) {
            run.wake.wait_for(lock, std::chrono::milliseconds(2));
            checkStop(lane);
        } else {
            run.wake.wait(lock);
        }
    }
}

void runSharedJob(Run& run, Lane& lane, std::size_t job) {
    SharedNode& sh = run.shared;
    // The shared supernode's scratch, with this thread's questions whether to stop.
    Lane view = run.sharedLane();
    view.untilPoll = lane.untilPoll;
    view.stopRequested = lane.stopRequested;
    view.abandoned = lane.abandoned;
    const Supernode& node = sh.node;
    const std::size_t belowCount = node.order - node.w;
    if (job < sh.gatherJobs) {
        gatherBelow(run.inverse, view, node, job * sh.gatherChunk, std::min(belowCount, (job + 1) * sh.gatherChunk));
        sh.gathered.fetch_add(1, std::memory_order_release);
    } else if (job < sh.gatherJobs + sh.rowJobs) {
        spinUntil(view, [&] { return sh.gathered.load(std::memory_order_acquire) == sh.gatherJobs; });
        const std::size_t j = job - sh.gatherJobs;
        rowsBelow(run.ws.target, run.factor, view, node, rowJobStart(sh, j), rowJobStart(sh, j + 1));
        sh.rowsDone.fetch_add(1, std::memory_order_release);
    } else {
        spinUntil(view, [&] {
            return sh.gathered.load(std::memory_order_acquire) == sh.gatherJobs &&
                   sh.rowsDone.load(std::memory_order_acquire) == sh.rowJobs;
        });
        const std::size_t k = sh.panels - 1 - (job - sh.gatherJobs - sh.rowJobs);
        const Wavefront wavefront{run.ws.wavefront.data()};
        diagonalRows(run.ws.target, run.factor, run.inverse, view, node, k * tileRows,
                     std::min((k + 1) * tileRows, node.w), &wavefront);
    }
    lane.untilPoll = view.untilPoll;
}

void finishSharedJob(Run& run) {
    const std::lock_guard lock(run.mutex);
    SharedNode& sh = run.shared;
    if (++sh.jobsDone < sh.jobCount) return;
    endSupernode(run.sharedLane(), sh.node);
    sh.active = false;
    releaseChildren(run, sh.unit);
    --run.tasksLeft;
    run.wake.notify_all();
}

void computeUnit(Run& run, Lane& lane, std::int32_t e) {
    const std::int32_t s = run.ws.blockFirst[e];
    if (s >= 0)
        invertSupernode(run.ws.target, run.factor, run.inverse, lane, s, e);
    else
        invertColumn(run.factor, run.inverse, lane, e);
}

// A lane that goes on with a child keeps the blocks kept for its subtree.
void runTask(Run& run, Lane& lane, std::int32_t unit, bool continued) {
    const KernelSchedule& sc = run.ws.schedule;
    if (!continued) dropKeptBlocks(lane);
    if (!sc.bundled[unit]) return computeUnit(run, lane, unit);
    const std::int32_t first = sc.place[unit];
    for (std::int32_t k = first; k < first + sc.subtreeUnits[unit]; ++k) computeUnit(run, lane, sc.sequence[k]);
}

// Ends a task. Returns the child that the lane goes on with, −1 for none: the
// heaviest child that a thread takes alone, which finds its Z(T, T) in the
// block the lane just finished, unless a shared supernode has jobs waiting.
std::int32_t finishTask(Run& run, std::int32_t unit) {
    const KernelSchedule& sc = run.ws.schedule;
    const std::lock_guard lock(run.mutex);
    --run.tasksLeft;
    std::int32_t next = -1;
    if (!sc.bundled[unit]) {
        const bool jobsWaiting = run.shared.active && run.shared.nextJob < run.shared.jobCount;
        for (std::int32_t k = sc.childStart[unit]; k < sc.childStart[unit + 1]; ++k) {
            const std::int32_t child = sc.children[k];
            if (jobsWaiting || run.ws.splitBlock[child] || (next >= 0 && sc.priority[child] <= sc.priority[next])) {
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

void runLane(Run& run, Lane& lane, bool callersLane) {
    for (;;) {
        const Work work = takeWork(run, lane, callersLane);
        if (work.kind == Work::Finished) return;
        if (work.kind == Work::Job) {
            runSharedJob(run, lane, work.job);
            finishSharedJob(run);
        } else {
            for (std::int32_t unit = work.unit; unit >= 0;) {
                runTask(run, lane, unit, unit != work.unit);
                unit = finishTask(run, unit);
            }
        }
    }
}

void workerLane(Run& run, Lane& lane) {
    try {
        runLane(run, lane, false);
    } catch (const Abandoned&) {
    }
}

// Ends the other lanes and waits for them.
void abandon(Run& run) {
    {
        const std::lock_guard lock(run.mutex);
        run.abandoned.store(true, std::memory_order_relaxed);
    }
    run.wake.notify_all();
}

}  // namespace

void computeOnThreads(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& ws) {
    KernelSchedule& sc = ws.schedule;
    buildKernelSchedule(factor, inverse, ws.blockFirst, ws.splitBlock, ws.tuning.grain, sc);
    Run run(factor, inverse, ws);
    // The ready tasks live in the construction's working arrays.
    run.ownReady = sc.listHead.data();
    run.splitReady = sc.listNext.data();
    run.tasksLeft = sc.tasks;
    for (std::int32_t k = 0; k < sc.units; ++k)
        if (sc.unitParent[sc.sequence[k]] < 0) pushReady(run, sc.sequence[k]);

    for (int k = 0; k < ws.threads; ++k) {
        Lane& lane = ws.lanes[static_cast<std::size_t>(k)];
        lane.untilPoll = pollInterval;
        lane.abandoned = &run.abandoned;
        lane.stopRequested = k == 0 ? ws.stopRequested : nullptr;
    }
    std::vector<std::thread> workers;
    try {
        workers.reserve(static_cast<std::size_t>(ws.threads - 1));
        for (int k = 1; k < ws.threads; ++k)
            workers.emplace_back(workerLane, std::ref(run), std::ref(ws.lanes[static_cast<std::size_t>(k)]));
    } catch (const std::exception&) {
        // The threads that did start, the caller's among them, do the same work.
    }
    try {
        runLane(run, ws.lanes[0], true);
    } catch (...) {
        abandon(run);
        for (std::thread& worker : workers) worker.join();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
}

}  // namespace kelmora::kernel
