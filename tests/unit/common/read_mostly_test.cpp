#include "common/read_mostly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace corvane::common {
namespace {

TEST(ReadMostly, ReadersSeeEveryReplacementFromTheirNextRead) {
  ReadMostly<int> v(std::make_shared<const int>(1));
  EXPECT_EQ(*v.Get(), 1);
  EXPECT_EQ(*v.Get(), 1);  // this thread's copy
  const std::shared_ptr<const int> old = v.Set(std::make_shared<const int>(2));
  EXPECT_EQ(*old, 1);
  EXPECT_EQ(*v.Get(), 2);

  // A value read before a replacement stays valid and unchanged.
  const std::shared_ptr<const int> held = v.Get();
  v.Set(std::make_shared<const int>(3));
  EXPECT_EQ(*held, 2);
  EXPECT_EQ(*v.Get(), 3);
}

TEST(ReadMostly, ThreadsCopiesNeverServeAnotherInstance) {
  // More instances than a thread keeps copies of, read in turn, and a new instance built where
  // an old one was: each read answers its own instance's value.
  std::vector<std::unique_ptr<ReadMostly<int>>> many;
  for (int i = 0; i < 9; ++i)
    many.push_back(std::make_unique<ReadMostly<int>>(std::make_shared<const int>(i)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(*many[i]->Get(), i);
  }

  alignas(ReadMostly<int>) unsigned char place[sizeof(ReadMostly<int>)];
  auto* first = new (place) ReadMostly<int>(std::make_shared<const int>(10));
  EXPECT_EQ(*first->Get(), 10);
  first->~ReadMostly();
  auto* second = new (place) ReadMostly<int>(std::make_shared<const int>(20));
  EXPECT_EQ(*second->Get(), 20);
  second->~ReadMostly();
}

TEST(ReadMostly, ConcurrentReplacementsWhileThreadsRead) {
  // Values only grow: a reader that ever sees one smaller than it saw before got a stale copy.
  ReadMostly<std::vector<int>> v(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto table = v.Get();
        const int first = table->front();
        for (int x : *table) {
          if (x != first) faults.fetch_add(1);
        }
        if (first < last) faults.fetch_add(1);
        last = first;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) v.Set(std::make_shared<const std::vector<int>>(64, i));
  // Once the writer is done, every reader's next read has the last value.
  stop.store(true);
  for (auto& r : readers) r.join();
  std::thread late([&] { EXPECT_EQ(v.Get()->front(), 2000); });
  late.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace corvane::common
