// The QR store's bound: a client that starts logins in a loop pushes out the
// oldest sessions, never grows the store.
#include "channels/weixin/qr_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace vantrel::channels::weixin {
namespace {

TEST(QRCodeStoreTest, PastItsBoundTheOldestSessionGoes) {
  std::atomic<int64_t> tick{0};
  Time t0 = Time::Now();
  QRCodeStore store({.now = [&] { return t0.Add(std::chrono::seconds(tick++)); },
                     .max_sessions = 3});
  std::vector<std::string> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(store.NewSession()->Ticket);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Get(tickets[0]));
  EXPECT_FALSE(store.Get(tickets[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(store.Get(tickets[i])) << i;
  store.Close();
}

}  // namespace
}  // namespace vantrel::channels::weixin
