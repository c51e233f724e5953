// What the inspector keeps of one forwarded stream. HTTP and WebSocket streams are read by two
// passive parsers, one per direction; requests wait in order for their answers, so pipelined
// requests on one stream each get their own exchange. TCP streams are one exchange with byte
// counts only.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "inspect/http_observer.h"
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

class StreamRecorder final : public tunnel::StreamTap, private MessageSink {
 public:
  StreamRecorder(std::shared_ptr<TrafficRecorder> owner, int protocol, std::string local_addr,
                 std::string remote_addr);

  PipeObserver* FromRemote() override { return &from_remote_; }
  PipeObserver* FromLocal() override { return &from_local_; }
  void DialFailed(const Error& error, bool answer_sent) override;
  void DirectionEnded(bool from_remote, const Error& failure) override;

 private:
  struct Side final : PipeObserver {
    Side(StreamRecorder& r, bool q) : recorder(r), request(q) {}
    void Observe(const char* data, size_t size) override { recorder.OnBytes(request, data, size); }
    StreamRecorder& recorder;
    bool request;
  };

  void OnBytes(bool request, const char* data, size_t size);
  std::shared_ptr<Exchange> NewExchange();
  std::shared_ptr<Exchange> Answering();  // whose answer the local service is sending
  void Finish(Exchange& exchange, Outcome outcome, std::string error = {});

  // MessageSink
  void MessageStarted(bool is_request) override;
  void HeadParsed(bool is_request, MessageHead head) override;
  void BodyBytes(bool is_request, std::string_view decoded) override;
  void MessageDone(bool is_request) override;
  void Unparsed(bool is_request, std::string_view why, std::string_view sample) override;
  void CutOff(bool is_request) override;

  std::shared_ptr<TrafficRecorder> owner_;
  ExchangeStore& store_;
  int protocol_;
  std::string local_addr_;
  std::string remote_addr_;
  Side from_remote_{*this, true};
  Side from_local_{*this, false};
  HttpObserver requests_{true, *this};
  HttpObserver answers_{false, *this};
  std::shared_ptr<Exchange> reading_;              // the request being read
  std::deque<std::shared_ptr<Exchange>> waiting_;  // requests without their whole answer, in order
  std::shared_ptr<Exchange> last_;                 // the newest exchange of the stream
  bool interim_ = false;                           // the answer being read is a 1xx
  int ended_ = 0;                                  // directions over
  std::string failure_;                            // how the first direction to end failed
};

}  // namespace pravellix::inspect
