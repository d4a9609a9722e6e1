/*
 * Tests LoadedImages, which lists the program and the shared libraries mapped into the process and
 * tells observers as images are added and removed. The list is checked against /proc/self/exe,
 * ExecutableImage, dlsym lookups into libc and libstdc++, and the ELF magic at each header. The
 * observer tests register a Recorder, then load and unload a test library with dlopen and dlclose.
 * Changes are picked up either by an explicit refresh or by the periodic rescan timer. The last
 * test checks that callbacks may call back into LoadedImages: a nested refresh is skipped and a
 * nested addObserver returns token 0.
 */
#include "platform/images/loaded_images.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/images/executable_image.h"
#include "support/wait.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Returns the first image whose range covers address, or null when none does.
const LoadedImage* imageContaining(const std::vector<LoadedImage>& images, std::uintptr_t address) {
  for (const auto& image : images) {
    if (image.contains(address)) return &image;
  }
  return nullptr;
}

// fs::equivalent compares the files themselves, so a symlinked or differently written path still
// matches; the error_code overload gives false instead of throwing when a path cannot be resolved.
bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Its address lies in the program's own code, giving a point the main image must contain.
int localFunction() { return 42; }

// Collects what an observer is told.
struct Recorder {
  std::mutex mutex;
  std::vector<LoadedImage> added;
  std::vector<LoadedImage> removed;
  std::vector<std::string> order;  // "+path" / "-path"

  // Registering delivers an add for every image already loaded before addObserver returns. Each
  // callback locks the mutex because the tests read the vectors, through addedMatching and
  // removedMatching, while waiting on the rescan timer.
  LoadedImages::Token observe() {
    return LoadedImages::addObserver(
        [this](const LoadedImage& image) {
          std::lock_guard lock(mutex);
          added.push_back(image);
          order.push_back("+" + image.path);
        },
        [this](const LoadedImage& image) {
          std::lock_guard lock(mutex);
          removed.push_back(image);
          order.push_back("-" + image.path);
        });
  }
  std::size_t addedMatching(const std::string& path) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& image : added) n += samePath(image.path, path) ? 1 : 0;
    return n;
  }
  std::size_t removedMatching(const std::string& path) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    // Also compares the text directly, so a path still matches when fs::equivalent cannot resolve
    // it; the bool adds as 0 or 1.
    for (const auto& image : removed) n += image.path == path || samePath(image.path, path);
    return n;
  }
};

TEST(LoadedImagesTest, ListHoldsProgramAndLibrariesWithTheirFacts) {
  const auto images = LoadedImages::list();
  ASSERT_FALSE(images.empty());

  // The program: first, marked, its resolved path, its build-id.
  const LoadedImage& program = images.front();
  EXPECT_TRUE(program.isMainProgram);
  EXPECT_EQ(1, std::count_if(images.begin(), images.end(),
                             [](const LoadedImage& i) { return i.isMainProgram; }));
  char exe[PATH_MAX];
  // readlink does not append a terminator, so the returned length n builds the string; one byte is
  // kept spare.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(exe, static_cast<std::size_t>(n)), program.path);
  EXPECT_TRUE(program.contains(addressOf(reinterpret_cast<const void*>(&localFunction))));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(program.header), ELFMAG, SELFMAG));
  const auto elf = ExecutableImage::running();
  ASSERT_TRUE(elf);
  EXPECT_EQ(elf->buildID(), program.buildID);
  EXPECT_EQ(elf->uuid().lowerHex(), program.uuidString());
  EXPECT_NE(0u, program.ehFrameHeader());
  EXPECT_TRUE(program.contains(program.ehFrameHeader()));
  // contains is half-open: header + size lies just past the end and header - 1 just before it, so
  // both must be false.
  EXPECT_FALSE(program.contains(program.header + program.size()));
  EXPECT_FALSE(program.contains(program.header - 1));

  // libc and libstdc++, found by the address of a function in each (ones
  // that sanitizer runtimes do not replace).
  const void* libcFunction = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_NE(nullptr, libcFunction);
  const LoadedImage* libc = imageContaining(images, addressOf(libcFunction));
  ASSERT_NE(nullptr, libc);
  EXPECT_NE(std::string::npos, libc->path.find("libc.so")) << libc->path;
  EXPECT_FALSE(libc->isMainProgram);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(libc->header), ELFMAG, SELFMAG));
  EXPECT_NE(0u, libc->ehFrameHeader());

  const void* stdcxx = dlsym(RTLD_DEFAULT, "_ZSt9terminatev");  // std::terminate
  ASSERT_NE(nullptr, stdcxx);
  const LoadedImage* cxx = imageContaining(images, addressOf(stdcxx));
  ASSERT_NE(nullptr, cxx);
  EXPECT_NE(std::string::npos, cxx->path.find("libstdc++")) << cxx->path;

  // Images do not overlap.
  for (const auto& a : images) {
    for (const auto& b : images) {
      // Each image holds its own header, so comparing an image with itself is skipped.
      if (&a == &b) continue;
      EXPECT_FALSE(a.contains(b.header)) << a.path << " holds the header of " << b.path;
    }
  }
}

TEST(LoadedImagesTest, ObserverSeesEveryImageThenLoadAndUnload) {
  Recorder recorder;
  const auto before = LoadedImages::list();
  const LoadedImages::Token token = recorder.observe();
  // A token of 0 means refused, as the nested addObserver in the last test shows.
  ASSERT_NE(0u, token);
  {
    std::lock_guard lock(recorder.mutex);
    // Exactly one initial add per image already listed, and no removes yet.
    EXPECT_EQ(before.size(), recorder.added.size());
    EXPECT_TRUE(recorder.removed.empty());
    ASSERT_FALSE(recorder.added.empty());
    EXPECT_TRUE(recorder.added.front().isMainProgram);
  }

  void* handle = ::dlopen(VARNEL_TEST_LOADABLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << ::dlerror();
  void* symbol = ::dlsym(handle, "varnel_test_loadable_add");
  ASSERT_NE(nullptr, symbol);
  // dlopen alone reports nothing here; refresh rescans and must report the new library exactly
  // once.
  LoadedImages::refresh();
  ASSERT_EQ(1u, recorder.addedMatching(VARNEL_TEST_LOADABLE));
  LoadedImage loaded;
  {
    std::lock_guard lock(recorder.mutex);
    loaded = recorder.added.back();
  }
  EXPECT_TRUE(loaded.contains(addressOf(symbol)));
  EXPECT_FALSE(loaded.buildID.empty());
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(loaded.header), ELFMAG, SELFMAG));

  // A refresh without a change reports nothing.
  const std::size_t events = recorder.order.size();
  LoadedImages::refresh();
  EXPECT_EQ(events, recorder.order.size());

  ASSERT_EQ(0, ::dlclose(handle));
  LoadedImages::refresh();
  // After dlclose, refresh reports the removal; the removed image carries header, build-id and
  // size copied while the library was mapped, matching the added copy.
  ASSERT_EQ(1u, recorder.removedMatching(loaded.path));
  {
    std::lock_guard lock(recorder.mutex);
    const LoadedImage& removed = recorder.removed.back();
    // The copies taken while it was mapped.
    EXPECT_EQ(loaded.header, removed.header);
    EXPECT_EQ(loaded.buildID, removed.buildID);
    EXPECT_EQ(loaded.size(), removed.size());
  }

  LoadedImages::removeObserver(token);
  handle = ::dlopen(VARNEL_TEST_LOADABLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  LoadedImages::refresh();
  // The count stays at 1: after removeObserver the second load reaches this recorder no more.
  EXPECT_EQ(1u, recorder.addedMatching(VARNEL_TEST_LOADABLE));
  ::dlclose(handle);
  // The final refresh takes in the unload, so later tests do not see this library reported.
  LoadedImages::refresh();
}

TEST(LoadedImagesTest, TimerRescanReportsALoadWithoutRefresh) {
  const auto saved = LoadedImages::rescanInterval();
  LoadedImages::setRescanInterval(std::chrono::milliseconds(20));
  Recorder recorder;
  const LoadedImages::Token token = recorder.observe();
  void* handle = ::dlopen(VARNEL_TEST_LOADABLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  // No refresh is called here, so only the 20 ms rescan timer can report the load; 20 seconds is
  // only an upper bound for slow machines.
  varnel::testing::waitUntil([&] { return recorder.addedMatching(VARNEL_TEST_LOADABLE) != 0; },
                             std::chrono::seconds(20));
  EXPECT_EQ(1u, recorder.addedMatching(VARNEL_TEST_LOADABLE));
  ::dlclose(handle);
  varnel::testing::waitUntil([&] { return recorder.removedMatching(VARNEL_TEST_LOADABLE) != 0; },
                             std::chrono::seconds(20));
  EXPECT_EQ(1u, recorder.removedMatching(VARNEL_TEST_LOADABLE));
  LoadedImages::removeObserver(token);
  // The saved interval is put back so later tests run with the usual rescan period.
  LoadedImages::setRescanInterval(saved);
}

TEST(LoadedImagesTest, CallbacksMayCallBackWithoutDeadlock) {
  std::atomic<int> calls{0};
  // nested starts at 1, so reading 0 afterwards proves the nested addObserver ran and was refused.
  LoadedImages::Token nested = 1;
  LoadedImages::Token self = 0;
  self = LoadedImages::addObserver(
      [&](const LoadedImage&) {
        // calls++ returns the old value, so only the first delivery makes the nested calls.
        if (calls++ == 0) {
          LoadedImages::refresh();  // skipped
          nested = LoadedImages::addObserver(nullptr, nullptr);
          LoadedImages::setRescanInterval(LoadedImages::rescanInterval());
        }
      },
      nullptr);
  EXPECT_EQ(0u, nested);  // refused inside a callback
  // One call per listed image from the initial delivery; the nested refresh added none.
  EXPECT_EQ(static_cast<int>(LoadedImages::list().size()), calls.load());
  LoadedImages::removeObserver(self);

  // An observer that removes itself from inside its callback gets no more.
  std::atomic<int> selfRemovingCalls{0};
  LoadedImages::Token selfRemoving = 0;
  selfRemoving = LoadedImages::addObserver(
      [&](const LoadedImage&) {
        ++selfRemovingCalls;
        LoadedImages::removeObserver(selfRemoving);
      },
      nullptr);
  // The token is assigned after the initial delivery: the first callback
  // saw 0 and could not remove itself yet, so it stays registered.
  const int initial = selfRemovingCalls.load();
  EXPECT_EQ(static_cast<int>(LoadedImages::list().size()), initial);
  void* handle = ::dlopen(VARNEL_TEST_LOADABLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  LoadedImages::refresh();
  // Exactly one call for the new library: by now the token is set, so that call removed the
  // observer.
  EXPECT_EQ(initial + 1, selfRemovingCalls.load());
  ::dlclose(handle);
  handle = ::dlopen(VARNEL_TEST_LOADABLE, RTLD_NOW | RTLD_LOCAL);
  LoadedImages::refresh();
  // Still one more than initial: the second load is not delivered to the removed observer.
  EXPECT_EQ(initial + 1, selfRemovingCalls.load());
  ::dlclose(handle);
  LoadedImages::refresh();
  // The token is removed once more so the observer cannot outlive the test, whatever happened
  // above.
  LoadedImages::removeObserver(selfRemoving);
}

}  // namespace
}  // namespace platform
