// SPDX-License-Identifier: MIT
// Many callers at once: each row of a table is a way to make calls (a contender), run from 1, 8,
// 64 ... threads at once against one Manager, every thread calling in a loop for a while. The
// cells are interleaved round by round, so that a busy moment of the machine falls on all rows.
#pragma once
#include <functional>
#include <string>
#include <vector>

// One call as a thread makes it: false when the answer is not the one expected.
using Call = std::function<bool()>;

// What the threads of a row call. make runs in each calling thread before the start and gives
// that thread's call (its own handle, session or copy of the request); it may not be shared.
struct Contender {
  std::string name;
  std::function<Call()> make; // empty: the row is left out, and missing says why
  std::string missing;
};

// The figures of one cell: every call of every round.
struct Cell {
  long calls = 0;
  long failures = 0;
  double seconds = 0;           // from each start to the end of its last call, summed
  double cpu_seconds = 0;       // of the whole process (user and system) over the same times
  std::vector<double> times_us; // of each call
};

// Runs every contender from each number of threads, rounds times, each time for seconds, and
// prints the table under title. Returns the number of calls that failed. With rates, also gives
// calls a second: (*rates)[n][c] for threads[n] and contender c (0 for a row left out).
long run_table(const std::string &title, const std::vector<Contender> &contenders,
               const std::vector<int> &threads, int rounds, double seconds,
               std::vector<std::vector<double>> *rates = nullptr);
