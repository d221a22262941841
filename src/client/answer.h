// SPDX-License-Identifier: MIT
// The bytes of an answer read into what the call makes of them: the Manager's document with its
// verdict, or the failure that stands for it. A function of bytes alone, so that tests and the
// fuzzer drive it as the call does, without a socket.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/call.h"
#include "http/exchange.h"
#include "util/memory.h"

// What an answer's bytes came to.
struct QrxAnswer {
  // The reply or fault document ("" when the envelope carries nothing); null when it cannot be
  // had or the answer failed.
  QrxText text;
  QrxVerdict verdict = QrxVerdict::kReply; // text's verdict, made here once
  QrxFailure failure; // failure.message set: no usable answer (failure.names is left null)
};

// Reads the answer received into bytes (taken over: length bytes and a terminator; null when
// nothing came). late says that the receive ran out of time, which makes a failure of the
// answer QUORIXTIMEDOUT. The parses end at deadline (0: none), and an answer not read to its end
// by then came too late, whatever they made of it. framing, when given, is what the receiving
// read of the answer's header block, which is then not read again.
// progress, when given, is what was proven of the body's envelope as the answer came (its
// document where framing says the body starts).
QrxAnswer qrx_client_read_answer(QrxText bytes, size_t length, bool late, uint64_t deadline = 0,
                                 const HttpFraming *framing = nullptr,
                                 const QrxPlainProgress *progress = nullptr);

// What an answer that did not come whole in time is: the failure of a late answer.
QrxAnswer qrx_client_late_answer();
