// SPDX-License-Identifier: MIT
// Thousands of calls in flight from one thread: sessions started without waiting and driven by an
// epoll loop, beside the same load through libcurl's multi interface on an epoll loop of its own,
// against a demo Manager that answers each request after 100 ms. Calls a second, the time of each
// call (median, p99) and the heap held per call in flight, with the ratios to libcurl.
#pragma once
#include <string>
#include <vector>

// Runs each count of calls rounds times, the two ways interleaved, and prints the table; the
// request is made for the demo Manager's port by request(port). Returns the calls that failed
// (a wrong reply or body counts).
long run_in_flight(const std::vector<int> &counts, int rounds,
                   std::string (*request)(unsigned short port));
