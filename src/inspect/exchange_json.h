// The JSON the page and the API read: a short summary of an exchange for the list (never a body),
// and the whole record for the detail view, with its bodies decoded for reading (gzip undone;
// chunk framing was removed while recording) and given as text when they are UTF-8, as base64
// otherwise.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "inspect/exchange.h"
#include "inspect/inspected_tunnels.h"
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

boost::json::object ExchangeSummary(const Exchange& exchange);
// A tunnel's state and names, as the page's header shows them.
boost::json::object TunnelJson(const TunnelView& view);
// One running tunnel: its name, where replays go ("localAddr") and its view.
boost::json::object TunnelJson(const TunnelRecord& tunnel);
// Every running tunnel, by name ("tunnels"), and what the fields of a single tunnel's view tell of
// them all: "state" is that of the first tunnel (by name) that is not connected, ClientConnected
// when all are, ClientUnknown when none runs; "subdomain" and "hostname" are the only running
// tunnel's, or empty when several run. For one tunnel these are its own, as they always were.
boost::json::object TunnelsJson(const InspectedTunnels& tunnels);
boost::json::object ExchangeDetail(const Exchange& exchange);

// Whether the recorded request can be sent again: an HTTP request read whole, body included.
bool Replayable(const Exchange& exchange);

// A body as the page shows it: `bytes` decoded per the head's content coding where possible.
boost::json::object BodyJson(const MessageHead& head, std::string_view bytes, uint64_t total, bool whole,
                             bool dropped);
// The same with the decoding made already (DecodePreview's result).
boost::json::object BodyJson(const MessageHead& head, std::string_view bytes, uint64_t total, bool whole,
                             bool dropped, const std::optional<DecodedPreview>& gunzipped);

std::string Base64(std::string_view bytes);
// How much of `bytes` is text (UTF-8 without control bytes), an incomplete sequence at the end
// left out; npos for binary data.
size_t TextLength(std::string_view bytes);

}  // namespace pravellix::inspect
