// Background tasks of the framework (agent runs, tool calls, stream readers).
// Each is a thread kept in a process-wide set so shutdown and tests can wait
// for all of them. No pool: nested runs wait on each other.
#pragma once

#include <cstddef>
#include <functional>

namespace vantrel::platform::agentkit {

// Starts fn on a new thread; exceptions are caught and logged to stderr.
void SpawnTask(std::function<void()> fn);
// Waits until every task has ended (never call it from a task).
void JoinAllTasks();
size_t RunningTasks();

}  // namespace vantrel::platform::agentkit
