// The JSON report for tools. Every address, status and other 64-bit quantity
// is a hex string ("0x..."), since JSON numbers lose precision beyond 2^53;
// 32-bit fields (levels, status-code type and value) are hex strings too, so
// that masks read as masks. Counts and line numbers are plain numbers.
#include <fmt/format.h>

#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/TextValidity.h"
#include "Report/ReportRenderDevices.h"
#include "Report/ReportRenderFormat.h"

namespace quorvel::emu {
namespace {

using nlohmann::json;
using report_render::Hex32;
using report_render::Hex64;
using report_render::HexBytes;
using report_render::HexOfWidth;

// The name is for reading and the number for comparing.
json StatusJson(EFI_STATUS status) {
  return json{{"status", StatusName(status)}, {"value", Hex64(status)}};
}

// A GUID with its known name when there is one.
void PutGuid(json &object, const char *key, const char *name_key, const EFI_GUID &guid) {
  object[key] = GuidToString(guid);
  // The name key is left out, not set to an empty text, when the GUID is unknown. Readers must
  // test for it.
  if (std::string name = GuidName(guid); !name.empty()) object[name_key] = name;
}

json StatusCodeJson(const StatusCodeRecord &code) {
  json object{
      {"type", Hex32(code.type)},        {"value", Hex32(code.value)},  {"instance", Hex32(code.instance)},
      {"header_size", code.header_size}, {"data_size", code.data_size}, {"buffer_size", Hex64(code.buffer_size)},
      {"data", HexBytes(code.data)},     {"route", code.route},
  };
  // The GUIDs are added after construction because each may bring one key or two.
  PutGuid(object, "caller_id", "caller_id_name", code.caller_id);
  PutGuid(object, "data_type", "data_type_name", code.data_type);
  return object;
}

json ProtocolJson(const ProtocolRecord &protocol) {
  json object{
      {"guid", GuidToString(protocol.guid)},
      {"handle", Hex64(protocol.handle)},
      {"interface", Hex64(protocol.interface)},
      {"in_smram", protocol.in_smram},
      {"installed_by_module", protocol.installed_by_module},
  };
  // A name already in the record wins; the lookup by GUID serves records that were filled in
  // without one.
  const std::string name = protocol.name.empty() ? GuidName(protocol.guid) : protocol.name;
  if (!name.empty()) object["name"] = name;
  // No key means that no size was known for the interface, or that it was null. An empty text
  // means that its memory was tried and no byte could be read.
  if (protocol.bytes) object["bytes"] = HexBytes(*protocol.bytes);
  return object;
}

json PoolJson(const PoolRecord &pool) {
  // Blocks still allocated when the record was taken. The list starts as an array so that a pool
  // with none left gives [].
  json outstanding = json::array();
  for (const auto &block : pool.outstanding) {
    outstanding.push_back({{"address", Hex64(block.address)}, {"size", Hex64(block.size)}, {"what", block.what}});
  }
  return json{
      {"allocated_bytes", Hex64(pool.allocated_bytes)},
      {"freed_bytes", Hex64(pool.freed_bytes)},
      {"outstanding_bytes", Hex64(pool.outstanding_bytes)},
      {"allocated_blocks", pool.allocated_blocks},
      {"freed_blocks", pool.freed_blocks},
      {"outstanding_blocks", pool.outstanding_blocks},
      {"outstanding", outstanding},
  };
}

// The sequence is what ties a call to the hardware list: a call comes before the accesses whose
// calls_before is at least its sequence. With both, a tool can rebuild the order that the text
// trace shows.
json CallJson(const ServiceCallRecord &call) {
  return json{
      {"sequence", call.sequence},   {"service", call.service},           {"call", call.service_call},
      {"arguments", call.arguments}, {"status", StatusName(call.status)}, {"status_value", Hex64(call.status)},
      {"injected", call.injected},   {"time", call.time},
  };
}

// The value has 16 digits whatever the size of the access, so a one-byte 0x5A reads
// 0x000000000000005A and the real size is in the width key. A repeat above one stands for several
// accesses in one entry.
json HardwareJson(const RunReport::HardwareAccess &access) {
  return json{
      {"space", access.space}, {"write", access.write},        {"address", Hex64(access.address)},
      {"width", access.width}, {"value", Hex64(access.value)}, {"time", access.time},
      {"repeat", access.repeat}, {"calls_before", access.calls_before},
  };
}

// Module globals by name, each as hex of its own width; null when the
// platform could not see them.
json ModuleStateJson(const std::vector<ModuleStateValue> &state) {
  if (state.empty()) return nullptr;
  json object = json::object();
  // Keyed by name, so of two globals with the same name the later one stays.
  for (const auto &value : state) object[value.name] = HexOfWidth(value.value, value.width);
  return object;
}

}  // namespace

namespace {

// One step: what it was, what it returned and what it caused.
json StepJson(const StepRecord &step) {
  // These two keys, the caused group and the two times are in each step. The others appear only
  // when the step has something to put there, so a missing key means not applicable or not
  // recorded.
  json object{{"action", step.action}, {"ran", step.ran}};
  if (!step.routine.empty()) object["routine"] = step.routine;
  // Zero counts as no image to name.
  if (step.image != 0) object["image"] = step.image;
  if (!step.when.empty()) object["when"] = step.when;
  if (!step.error.empty()) object["error"] = step.error;
  if (!step.arguments.empty()) {
    json arguments = json::object();
    for (const auto &[name, text] : step.arguments) arguments[name] = text;
    object["arguments"] = arguments;
  }
  // Tests that a status exists, not its value, so a successful status of zero is still written.
  if (step.status) object["status"] = StatusJson(*step.status);
  if (!step.value.empty()) object["value"] = step.value;
  if (!step.outputs.empty()) {
    json outputs = json::object();
    // The written flag is kept beside the value, so a reader can tell an output that was stored
    // from one that was left alone.
    for (const auto &output : step.outputs) outputs[output.name] = {{"value", output.value}, {"written", output.written}};
    object["outputs"] = outputs;
  }
  // Written even for a step that did not run, so the effects of steps can be compared without
  // testing for keys.
  object["caused"] = {{"calls", step.calls},
                      {"messages", step.messages},
                      {"assertions", step.assertions},
                      {"status_codes", step.status_codes}};
  object["start"] = step.start;
  object["end"] = step.end;
  return object;
}

}  // namespace

// Builds the parts as local values first and joins them at the end. The report is only read, so it
// can be rendered again or in another form.
json ReportToJson(const RunReport &report) {
  // A default json value is null, so each list here is made an array at once; a run without
  // messages then gives [].
  json messages = json::array();
  for (const auto &message : report.messages) {
    messages.push_back({{"level", Hex32(message.level)}, {"text", message.text}, {"route", message.route}});
  }
  json assertions = json::array();
  for (const auto &assertion : report.assertions) {
    assertions.push_back({{"module", assertion.module},
                          {"file", assertion.file},
                          {"line", assertion.line},
                          {"description", assertion.description},
                          {"route", assertion.route}});
  }
  json status_codes = json::array();
  for (const auto &code : report.status_codes) status_codes.push_back(StatusCodeJson(code));

  // Both keys are created up front, so each is present even when its database held nothing.
  json protocols{{"smm", json::array()}, {"boot", json::array()}};
  for (const auto &protocol : report.protocols) {
    // A record without a database name is filed under "boot". A name other than the two above
    // would add a key of its own, since indexing creates a null that push_back turns into an
    // array.
    const std::string database = protocol.database.empty() ? "boot" : protocol.database;
    protocols[database].push_back(ProtocolJson(protocol));
  }

  // Stays null when no platform information could be read from the published protocol.
  json platform_info = nullptr;
  if (report.platform_info) {
    const auto &info = *report.platform_info;
    platform_info = {{"info_word", Hex32(info.info_word)},
                     {"info_byte", Hex32(info.info_byte)},
                     {"info_pair", json::array({Hex32(info.info_pair0), Hex32(info.info_pair1)})}};
  }

  json configuration_table = json::array();
  for (const auto &entry : report.configuration_table) {
    json object{{"guid", GuidToString(entry.guid)}, {"table", Hex64(entry.table)}};
    // Same rule as for protocols: the recorded name first, then the lookup, and no key when both
    // are empty.
    const std::string name = entry.name.empty() ? GuidName(entry.guid) : entry.name;
    if (!name.empty()) object["name"] = name;
    // Present only when the entry has a recorded value; the text form calls the TSC entry
    // unreadable in that case.
    if (entry.value) object["value"] = Hex64(*entry.value);
    configuration_table.push_back(object);
  }

  json pools = json::object();
  // Pools become an object keyed by name, so two with one name would leave only the last.
  for (const auto &pool : report.pools) pools[pool.name] = PoolJson(pool);

  json violations = json::array();
  for (const auto &violation : report.violations) {
    violations.push_back({{"kind", violation.kind}, {"detail", violation.detail}});
  }
  json calls = json::array();
  for (const auto &call : report.calls) calls.push_back(CallJson(call));
  json hardware = json::array();
  for (const auto &access : report.hardware) hardware.push_back(HardwareJson(access));
  json images = json::array();
  // The order is kept because it carries meaning: the first image supplies both the overall result
  // and the module_state key further down.
  for (const auto &image : report.images) {
    images.push_back({{"name", image.name},
                      {"handle", Hex64(image.handle)},
                      {"result", StatusJson(image.result)},
                      {"module_state", ModuleStateJson(image.module_state)}});
  }
  json steps = json::array();
  for (const auto &step : report.steps) steps.push_back(StepJson(step));
  json table_changes = json::array();
  // Both values have 16 digits whatever the size of the field, while the offset is a plain number.
  for (const TableChange &change : report.table_changes) {
    table_changes.push_back({{"table", change.table},
                             {"field", change.field},
                             {"offset", change.offset},
                             {"before", Hex64(change.before)},
                             {"after", Hex64(change.after)},
                             {"crc_mismatch", change.crc_mismatch},
                             {"seen", change.seen}});
  }
  json conversions = json::array();
  for (const auto &conversion : report.pointer_conversions) {
    conversions.push_back({{"address", Hex64(conversion.address)},
                           {"before", Hex64(conversion.before)},
                           {"after", Hex64(conversion.after)}});
  }

  // All keys are written for each report, with null or an empty container where nothing was
  // recorded, so tools need not test for them at this level. The module_state key repeats that of
  // the first image and is null when there is none. A tool can check schema_version before relying
  // on the layout.
  json out{
      {"schema_version", kReportSchemaVersion},
      {"scenario", report.scenario},
      {"patched_settings", report.patched_settings},
      {"result", StatusJson(report.result)},
      {"console", report.console},
      {"messages", messages},
      {"assertions", assertions},
      {"status_codes", status_codes},
      {"protocols", protocols},
      {"platform_info", platform_info},
      {"configuration_table", configuration_table},
      {"pools", pools},
      {"violations", violations},
      {"calls", calls},
      {"breakpoints", report.breakpoints},
      {"dead_loops", report.dead_loops},
      {"hardware", hardware},
      {"clock", report_render::ClockJson(report)},
      {"uarts", report_render::UartsJson(report)},
      {"check_point_list", report_render::CheckPointListJson(report)},
      {"images", images},
      {"module_state", report.images.empty() ? json(nullptr) : ModuleStateJson(report.images.front().module_state)},
      {"pointer_conversions", conversions},
      {"steps", steps},
      {"table_changes", table_changes},
  };
  // Texts from the module and file names may hold any bytes.
  MakeJsonTextValid(out);
  // Texts must be in the tree before the call above, since one added later would miss it. By
  // default nlohmann's dump throws on invalid UTF-8, which would lose the whole report for one bad
  // byte.
  return out;
}

}  // namespace quorvel::emu
