#pragma once
// Files that are not what they look like to a reader: a FIFO that no one writes to blocks a plain open
// for reading forever, so a test that puts one in a reader's way needs a way out.
#include <filesystem>
#include <functional>

namespace vv::test {

// Makes a FIFO at `path` (its folder created first).
void make_fifo(const std::filesystem::path& path);

// Runs `fn` on a helper thread and waits up to `timeout_s` for it. When it is still busy by
// then (a reader blocked on the FIFO at `fifo`), the FIFO's writing end is opened and closed
// once, so the read sees the end of the data and `fn` can finish; the answer is then false.
bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& fn,
                           double timeout_s = 5.0);

}  // namespace vv::test
