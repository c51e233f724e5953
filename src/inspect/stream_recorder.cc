#include "inspect/stream_recorder.h"

#include "common/tunnel_protocol.h"
#include "tunnel/forward.h"

namespace pravellix::inspect {

StreamRecorder::StreamRecorder(std::shared_ptr<TrafficRecorder> owner, int protocol, std::string local_addr,
                               std::string remote_addr)
    : owner_(std::move(owner)),
      store_(owner_->Store()),
      protocol_(protocol),
      local_addr_(std::move(local_addr)),
      remote_addr_(std::move(remote_addr)) {
  if (protocol_ == tunnel::kProtocolTCP) {
    last_ = NewExchange();
    store_.Changed(*last_);
  }
}

std::shared_ptr<Exchange> StreamRecorder::NewExchange() {
  last_ = store_.Create(protocol_, local_addr_, remote_addr_, owner_->Name());
  return last_;
}

std::shared_ptr<Exchange> StreamRecorder::Answering() {
  if (!waiting_.empty()) return waiting_.front();
  return last_;
}

void StreamRecorder::Finish(Exchange& exchange, Outcome outcome, std::string error) {
  if (exchange.outcome != Outcome::kOpen) return;
  exchange.outcome = outcome;
  exchange.error = std::move(error);
  exchange.duration = Exchange::Clock::now() - exchange.started;
  store_.Changed(exchange);
}

void StreamRecorder::OnBytes(bool request, const char* data, size_t size) {
  TrafficCounters& counters = owner_->Counters();
  (request ? counters.bytes_to_local : counters.bytes_from_local) += size;
  const std::string_view bytes(data, size);
  if (protocol_ == tunnel::kProtocolTCP) {
    if (request) {
      last_->bytes_in += size;
    } else {
      if (!last_->first_answer_byte) last_->first_answer_byte = Exchange::Clock::now() - last_->started;
      last_->bytes_out += size;
    }
    return;
  }
  if (request) {
    requests_.Feed(bytes);
    auto target = reading_ ? reading_ : last_;
    if (!target) target = NewExchange();
    target->bytes_in += size;
    return;
  }
  auto target = Answering();
  if (!target) {
    // The local service spoke first: an answer without a request.
    target = NewExchange();
    waiting_.push_back(target);
  }
  if (!target->first_answer_byte) target->first_answer_byte = Exchange::Clock::now() - target->started;
  target->bytes_out += size;
  answers_.Feed(bytes);
}

void StreamRecorder::MessageStarted(bool is_request) {
  if (is_request) {
    reading_ = NewExchange();
    reading_->request.seen = true;
    waiting_.push_back(reading_);
    return;
  }
  if (waiting_.empty()) waiting_.push_back(NewExchange());
  Exchange& exchange = *waiting_.front();
  exchange.response.seen = true;
  const std::string& method = exchange.request.head.method;
  answers_.ExpectNoBody(method == "HEAD" || method == "CONNECT");
}

void StreamRecorder::HeadParsed(bool is_request, MessageHead head) {
  if (is_request) {
    if (!reading_) return;
    reading_->request.parsed = true;
    reading_->request.head = std::move(head);
    store_.Changed(*reading_);
    return;
  }
  if (waiting_.empty()) return;
  Exchange& exchange = *waiting_.front();
  // An interim answer (100 Continue) is followed by the real one for the same request.
  interim_ = head.status / 100 == 1 && head.status != 101;
  if (interim_ && exchange.response.parsed) return;
  exchange.response.parsed = true;
  exchange.response.head = std::move(head);
  // Only a request's head is ever sent again (a replay); an answer's is shown from its fields.
  // (Assigning an empty string would keep the allocation.)
  exchange.response.head.raw.clear();
  exchange.response.head.raw.shrink_to_fit();
  store_.Changed(exchange);
}

void StreamRecorder::BodyBytes(bool is_request, std::string_view decoded) {
  if (is_request) {
    if (reading_) store_.AppendBody(*reading_, reading_->request.body, decoded);
    return;
  }
  if (!waiting_.empty()) store_.AppendBody(*waiting_.front(), waiting_.front()->response.body, decoded);
}

void StreamRecorder::MessageDone(bool is_request) {
  if (is_request) {
    if (reading_) reading_->request.body.ended = true;
    reading_.reset();
    return;
  }
  if (waiting_.empty()) return;
  if (interim_) {
    interim_ = false;
    return;
  }
  auto exchange = waiting_.front();
  waiting_.pop_front();
  exchange->response.body.ended = true;
  const int status = exchange->response.head.status;
  const bool tunnel = exchange->request.head.method == "CONNECT" && status / 100 == 2;
  if (status == 101 || tunnel) {
    // The stream now carries another protocol (WebSocket frames): count it, do not parse it.
    exchange->upgraded = true;
    requests_.StopParsing();
    answers_.StopParsing();
    store_.Changed(*exchange);
    return;
  }
  Finish(*exchange, Outcome::kAnswered);
}

void StreamRecorder::Unparsed(bool is_request, std::string_view why, std::string_view sample) {
  std::shared_ptr<Exchange> target = is_request ? (reading_ ? reading_ : last_) : Answering();
  if (!target) target = NewExchange();
  HalfExchange& half = is_request ? target->request : target->response;
  half.seen = true;
  half.unparsed = why;
  half.unparsed_sample = sample;
  store_.Changed(*target);
}

void StreamRecorder::CutOff(bool is_request) {
  // Settled when the stream ends (DirectionEnded): the exchange stays open until then.
}

void StreamRecorder::DialFailed(const Error& error, bool answer_sent) {
  ++owner_->Counters().local_dial_failures;
  auto exchange = NewExchange();
  if (answer_sent) {
    exchange->response.seen = true;
    exchange->response.parsed = true;
    exchange->response.head.status = 503;
    exchange->response.head.reason = "Service Unavailable";
    exchange->response.head.fields = {{"Content-Length", "15"}};
    store_.AppendBody(*exchange, exchange->response.body, "no local server");
    exchange->response.body.ended = true;
    exchange->bytes_out = tunnel::kNoLocalServerAnswer.size();
    exchange->first_answer_byte = Exchange::Clock::now() - exchange->started;
  }
  Finish(*exchange, Outcome::kNoLocalService, error.Text());
}

void StreamRecorder::DirectionEnded(bool from_remote, const Error& failure) {
  // The first direction to end closes both ends, so only its failure tells what happened; the
  // other one then fails because its source was closed under it.
  if (ended_ == 0 && failure) failure_ = failure.Text();
  ++ended_;
  if (protocol_ != tunnel::kProtocolTCP) (from_remote ? requests_ : answers_).End();
  if (ended_ < 2) return;
  const Outcome unfinished = failure_.empty() ? Outcome::kCutOff : Outcome::kReset;
  for (auto& exchange : waiting_) Finish(*exchange, unfinished, failure_);
  waiting_.clear();
  if (reading_) Finish(*reading_, unfinished, failure_);
  if (last_) {
    // A TCP stream, or a session after an upgrade, is whole when it ends without a failure.
    const bool whole = protocol_ == tunnel::kProtocolTCP || last_->upgraded;
    Finish(*last_, whole && failure_.empty() ? Outcome::kAnswered : unfinished, failure_);
  }
}

}  // namespace pravellix::inspect
