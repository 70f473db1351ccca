// What one hop of an exchange reports to the exchange loop, whichever
// transport carried it: the answer's head as it forms, whether that head was
// final (given to the sink) or a redirect, and why the hop failed. The head
// and body rules here are the same for every transport. Loop thread only.
#pragma once

#include <string>
#include <string_view>

#include "http/client/client.hpp"

namespace tavrin::http::detail {

struct hopState {
    explicit hopState(bodySink& s) : sink(s) {}

    bodySink& sink;
    responseHead head;
    bool headComplete = false;  // a non-interim head has ended
    bool redirect = false;      // that head asks to be redirected
    bool final = false;         // that head went to the sink
    bool stoppedBySink = false;
    std::string failure;  // the cause when the hop failed, empty when it did not
    std::string next;     // a redirect's absolute target; empty when Location does not resolve

    void reset();
};

// An answer's head has ended: an interim 1xx is passed over, a redirect
// noted, and a final head given to the sink without the coding it was
// decoded from.
void endOfHead(hopState& hop);

// Body bytes of the current answer: only a final answer's reach the sink.
// False when the sink wants no more.
bool deliverBody(hopState& hop, std::string_view bytes);

// The coding the transport decodes: gzip, by any letter case.
bool isGzip(const responseHead& head);

}  // namespace tavrin::http::detail
