#pragma once
// The kernel on several threads: the caller's and plan.threads − 1 more,
// started and joined within the call. Internal to the kernel.

#include "inverse/selected_inverse.hpp"

namespace kelmora::kernel {

// Every unit of work over the tree of the plan's schedule: a task (a unit,
// or a small subtree) starts when its parent is done, and the supernodes the
// plan marks as shared are shared by all threads, two at a time at most,
// in panels of rows. Each entry's arithmetic is the one the caller's thread alone
// does, so the bits are too. Only the caller's thread asks stopRequested; when
// it says stop, every thread leaves its work, all are joined and Interrupted is
// thrown.
void computeOnThreads(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                      KernelWorkspace& workspace, const std::function<bool()>* stopRequested,
                      const CompressedColumns* rowsOf);

}  // namespace kelmora::kernel
