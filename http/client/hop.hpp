// What one hop of an exchange reports to the exchange loop, whichever
// transport carried it: the answer's head as it forms, whether that head was
// final (given to the sink) or a redirect, and why the hop failed. The head
// and body rules here are the same for every transport. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client/answer_parser.hpp"
#include "http/client/client.hpp"

namespace tavrin::http::outbound {

struct hopState {
    hopState(bodySink& s, answerHead k, bool f) : sink(s), keep(k), follow(f) {}

    bodySink& sink;
    answerHead keep;
    bool follow;                // a redirect is followed rather than final
    responseHead head;          // what the hop keeps of the answer's head
    bool headComplete = false;  // a non-interim head has ended
    bool redirect = false;      // that head asks to be redirected
    bool final = false;         // that head went to the sink
    bool stoppedBySink = false;
    std::optional<base::error> failure;  // the cause when the hop failed

    void reset();
};

// An answer's head, formed in formed (which may be hop.head), has ended: an
// interim 1xx is passed over, a redirect noted and kept whole, and a final
// head given to the sink without the coding it was decoded from, then kept
// as hop.keep asks.
void endOfHead(hopState& hop, responseHead& formed);

// Body bytes of the current answer: only a final answer's reach the sink.
// False when the sink wants no more.
bool deliverBody(hopState& hop, std::string_view bytes);

// Whether a final answer's sink has all it wants (bodySink::complete): the
// hop then ends as if the sink had stopped it, once the bytes already read
// have been given.
bool sinkComplete(hopState& hop);

// What every request says it comes from.
inline constexpr const char* userAgent = "tavrin/2.0";

// Whether a request of this method carries its body: all but GET and HEAD.
bool sendsBody(std::string_view method);

}  // namespace tavrin::http::outbound
