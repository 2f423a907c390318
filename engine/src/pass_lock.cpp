/*
 * Takes the per-user pass lock. It opens the lock file in the cache folder for reading and
 * writing, then tries a lock that does not block, every 50 ms, until the lock is free or WAIT runs
 * out. Each failure carries the lock file's path. The open file stays in file_, so the lock lasts
 * as long as the object.
 */
#include "pass_lock.hpp"

#include "cache_folder.hpp"

#include <string>
#include <thread>

namespace glix::detail {

namespace {

const std::string kLockName = "pass.lock";
// How often a pass that waits looks whether the lock is free.
constexpr std::chrono::milliseconds kLockPoll{50};

} // namespace

std::optional<PassFailure> PassLock::take(const CacheFolder& cache, std::chrono::milliseconds wait)
{
    const std::string lock_path = files::join(cache.path(), kLockName);
    const auto failure = [&lock_path](PassError error, const files::FileError& system = {}) {
        return PassFailure(error, lock_path, files::error_code_of(system));
    };
    files::Result<files::File> lock = cache.folder().open(kLockName, files::OpenMode::read_write);
    // A lock file that is a link gets its own error.
    if (!lock && lock.error.code == files::FileErrc::link_refused)
        return failure(PassError::pass_lock_is_link);
    if (!lock)
        return failure(PassError::pass_lock_open_failed, lock.error);
    file_ = std::move(lock.value);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // try_lock returns an empty error once the lock is taken. Only "locked" is worth waiting on;
    // any other error ends the wait at once.
    while (const files::FileError error = file_.try_lock()) {
        if (error.code != files::FileErrc::locked)
            return failure(PassError::pass_lock_failed, error);
        if (std::chrono::steady_clock::now() >= deadline) {
            PassFailure failed = failure(PassError::pass_in_progress);
            // A timeout reports the wait in milliseconds.
            failed.number = static_cast<std::uint64_t>(wait.count());
            return failed;
        }
        std::this_thread::sleep_for(kLockPoll);
    }
    return std::nullopt;
}

} // namespace glix::detail
