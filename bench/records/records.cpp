// What a module holds, as the simulator sees it: the records behind list and inspect, as JSON
// and as text.
#include "records/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/bench.h"
#include "pe.h"

namespace bench {

// One gauge's summary, under inspect --json's field names where they name the same thing:
// `variables` are the tokens its elements bind, `looked_up_variables` those it asked for through
// lookup_var while placed and run for one frame.
json gauge_summary(host::Gauge& g) {
  host::Simulator& sim = g.module().simulator();
  // A set, so a token bound by several elements is listed once, in ascending order.
  std::set<std::uint32_t> bound;
  for (const auto& e : g.elements()) {
    for (const auto& b : host::bound_variables(sim, e)) bound.insert(b.token);
  }
  const auto size = g.background_size();
  return {{"name", g.name()},
          {"version", g.version()},
          {"size_x_mm", g.header().size_x_mm},
          {"background_size", json::array({size.x, size.y})},
          {"element_count", g.elements().size()},
          {"variables", json(bound)},
          {"looked_up_variables", json(g.looked_up_tokens())},
          {"click_area_count", g.click_areas().size()}};
}

namespace {

json point(PIXPOINT p) { return json::array({p.x, p.y}); }

// Gives the record in two halves, module and host, which element_json files under the field that
// holds the variable.
json var_json(const MODULE_VAR& v) {
  // Copies first: the record is packed, its doubles not aligned for a reference.
  const std::uint32_t token = v.token, var_type = v.var_type;
  const double value = v.value, old_value = v.old_value;
  return {
      {"module", {{"token", token}, {"value", value}}},
      {"host", {{"var_ptr", hex(v.var_ptr)}, {"var_type", var_type}, {"old_value", old_value}}}};
}

// Reads n words from w without a check, so the count passed must match the length of the array in
// the record.
json words_json(const std::uint32_t* w, std::size_t n) {
  json a = json::array();
  for (std::size_t k = 0; k < n; ++k) a.push_back(hex(w[k]));
  return a;
}

json failures_json(host::Module& m, std::uint32_t address) {
  json list = json::array();
  // A zero address means the element has no failure list, which is not an error.
  if (!address) return list;
  for (std::size_t k = 0;; ++k) {
    std::uint32_t at = address + static_cast<std::uint32_t>(k * sizeof(FAILURE_RECORD));
    // Tested before each read, so a list without its end record stops at the image's edge or at
    // the limit. The end record counts towards the limit: with a limit of N, at most N-1 failures
    // can come before it.
    if (k >= host::kMaxFailureRecords || !m.contains(at, sizeof(FAILURE_RECORD))) {
      throw host::ModuleError(
          fmt::format("failure list {} has no end (key 0) within the image or {} records",
                      hex(address), host::kMaxFailureRecords));
    }
    auto f = m.simulator().read<FAILURE_RECORD>(at);
    // The end record stops the list and is not shown itself.
    if (f.key == 0) break;
    list.push_back({{"key", hex(f.key)}, {"action", f.action}, {"reserved", f.reserved}});
  }
  return list;
}

// Describes one element by reading its common header, then the full record for its type from the
// same address. Fields go into two objects, mod and host, and what the simulator tracks outside
// the record comes from st.
json element_json(host::Gauge& g, const host::ElementState& st, std::size_t index) {
  host::Module& m      = g.module();
  host::Simulator& sim = m.simulator();
  // This is a copy of the header, so the values shown are those at this moment.
  auto h               = sim.read<ELEMENT_HEADER>(st.address);
  // The name can be null for a type the host does not know; the number is then shown with
  // "unknown".
  const char* type     = host::element_type_name(h.element_type);
  json mod = {{"element_type", fmt::format("{} ({})", h.element_type, type ? type : "unknown")},
              {"resource_id", hex(h.resource_id)},
              {"position", point(h.position)},
              {"image_offset", point(h.image_offset)},
              {"gauge_header", hex(h.gauge_header)},
              {"children", hex(h.children)},
              {"failure_list", hex(h.failure_list)},
              {"image_flags", hex(h.image_flags)},
              {"special_flags", hex(h.special_flags)},
              {"reserved", h.reserved}};
  // Flags this host does not know are shown, not acted on.
  if (h.image_flags & ~host::kKnownImageFlags)
    mod["unknown_image_flags"] = hex(h.image_flags & ~host::kKnownImageFlags);
  json host = {{"previous_position", point(h.previous_position)},
               {"previous_element", hex(h.previous_element)}};
  json e    = {{"index", index}, {"address", hex(st.address)}};
  // Each case adds only the fields its own record has. A type without a case still gets its
  // header, failures, images and variables.
  switch (h.element_type) {
    case ELEMENT_TYPE_STATIC_IMAGE: {
      auto s             = sim.read<ELEMENT_STATIC_IMAGE>(st.address);
      host["image"]      = hex(s.image);
      host["host_owned"] = words_json(s.host_owned, 4);
      break;
    }
    case ELEMENT_TYPE_ICON: {
      auto i                  = sim.read<ELEMENT_ICON>(st.address);
      mod["source_var"]       = var_json(i.source_var);
      mod["reserved5"]        = i.reserved5;
      mod["switch_mode"]      = i.switch_mode;
      mod["image_count"]      = i.image_count;
      mod["element_callback"] = hex(i.element_callback);
      host["host_owned1"]     = words_json(i.host_owned1, 4);
      host["host_owned2"]     = words_json(i.host_owned2, 4);
      break;
    }
    case ELEMENT_TYPE_SLIDER: {
      auto s                   = sim.read<ELEMENT_SLIDER>(st.address);
      mod["source_var_x"]      = var_json(s.source_var_x);
      mod["update_x_callback"] = hex(s.update_x_callback);
      mod["padding"]           = s.padding;
      mod["scale_x"]           = s.scale_x;
      mod["source_var_y"]      = var_json(s.source_var_y);
      mod["update_y_callback"] = hex(s.update_y_callback);
      mod["scale_y"]           = s.scale_y;
      host["host_owned"]       = words_json(s.host_owned, 6);
      break;
    }
    case ELEMENT_TYPE_NEEDLE: {
      auto n                      = sim.read<ELEMENT_NEEDLE>(st.address);
      mod["source_var"]           = var_json(n.source_var);
      mod["update_callback"]      = hex(n.update_callback);
      mod["nonlinearity_table"]   = hex(n.nonlinearity_table);
      mod["nonlinearity_count"]   = n.nonlinearity_count;
      mod["max_degrees_per_tick"] = n.max_degrees_per_tick;
      json table                  = json::array();
      // These rows come from the host's element state; only the table's address and count above
      // come from the record.
      for (const NONLINEARITY& row : st.calibration) {
        table.push_back(
            {{"point", point(row.point)}, {"value", row.value}, {"degrees (host)", row.degrees}});
      }
      mod["calibration"]  = table;
      host["host_owned1"] = words_json(n.host_owned1, 5);
      host["host_owned2"] = words_json(n.host_owned2, 25);
      break;
    }
    default:
      break;
  }
  // A list without an end throws ModuleError, which is not caught here and so ends the whole
  // description.
  mod["failures"] = failures_json(m, h.failure_list);
  json images     = json::array();
  for (const auto* b : st.images) images.push_back(hex(b->id));
  host["images"] = images;
  // JSON null stands for no value yet, which print_text shows as a dash, so it cannot be mistaken
  // for position 0.
  host["shown"]  = st.shown ? json(*st.shown) : json(nullptr);
  if (h.element_type == ELEMENT_TYPE_SLIDER)
    host["shown_x"] = st.shown_x ? json(*st.shown_x) : json(nullptr);
  // Listed as bound_variables gives them, with no merging of repeats; gauge_json builds the merged
  // set.
  json tokens = json::array();
  for (const auto& b : host::bound_variables(sim, st)) tokens.push_back(b.token);
  e["variables"] = tokens;
  // The assignments copy, so anything added to mod or host after them would not reach the result.
  e["module"]    = mod;
  e["host"]      = host;
  return e;
}

json mouse_json(host::Gauge& g, std::uint32_t address) {
  // Indexed by rect_type, so the order of the names matters. The test below keeps values past the
  // table from reading beyond it.
  static const char* const kinds[] = {"end of list", "parent", "child", "end of parent"};
  json list                        = json::array();
  for (const auto& r : g.read_mouse_list(address)) {
    const auto& b = r.relative_box;
    list.push_back({{"rect_type", fmt::format("{} ({})", r.rect_type,
                                              r.rect_type < 4 ? kinds[r.rect_type] : "unknown")},
                    {"box", json::array({b.x, b.y, b.size_x, b.size_y})},
                    {"cursor", r.cursor},
                    {"help_id", r.help_id},
                    {"mouse_flags", hex(r.mouse_flags)},
                    {"event_id", hex(r.event_id)},
                    {"mouse_function", hex(r.mouse_function)},
                    {"api_data", hex(r.api_data)}});
  }
  return list;
}

json gauge_json(host::Gauge& g) {
  host::Simulator& sim = g.module().simulator();
  // Placing comes before all the reads, so the header, elements and mouse lists below show the
  // gauge as placed. Moving it down would mix values from before and after.
  g.place();
  auto h    = g.header();
  json mod  = {{"version", h.version},
               {"name", g.name()},
               {"element_list", hex(h.element_list)},
               {"query_routine", hex(h.query_routine)},
               {"install_routine", hex(h.install_routine)},
               {"initialize_routine", hex(h.initialize_routine)},
               {"update_routine", hex(h.update_routine)},
               {"generate_routine", hex(h.generate_routine)},
               {"draw_routine", hex(h.draw_routine)},
               {"kill_routine", hex(h.kill_routine)},
               {"reserved4", h.reserved4},
               {"size_x_mm", h.size_x_mm},
               {"mouse_rect", hex(h.mouse_rect)}};
  json host = {{"host_owned1", words_json(h.host_owned1, 8)}, {"host_owned2", hex(h.host_owned2)}};
  // The longer header is read for this version alone; for others the three extra fields are left
  // out of the result.
  if (h.version == GAUGE_HEADER_VERSION_700) {
    auto v              = sim.read<GAUGEHDR_V700>(g.header_address());
    host["host_owned3"] = hex(v.host_owned3);
    host["parameters"]  = hex(v.parameters);
    host["host_owned4"] = words_json(v.host_owned4, 6);
  }
  auto size               = g.background_size();
  host["background_size"] = json::array({size.x, size.y});
  json elements           = json::array();
  // Merges the tokens of all elements, so one that two elements bind appears once for the gauge.
  std::set<std::uint32_t> tokens;
  for (std::size_t k = 0; k < g.elements().size(); ++k) {
    elements.push_back(element_json(g, g.elements()[k], k));
    for (const auto& b : host::bound_variables(sim, g.elements()[k])) tokens.insert(b.token);
  }
  json areas = json::array();
  // A gauge can have several mouse lists, so each is shown with its own address.
  for (auto list : g.mouse_lists())
    areas.push_back({{"address", hex(list)}, {"areas", mouse_json(g, list)}});
  return {{"name", g.name()},    {"header", hex(g.header_address())}, {"module", mod},
          {"host", host},        {"variables", json(tokens)},         {"elements", elements},
          {"mouse_areas", areas}};
}

// Works from the module's file bytes and not the loaded image, and reports the first resource of
// type 16; further ones are ignored.
json version_json(const host::Module& m) {
  host::PeFile pe = host::parse_pe(m.file_bytes());
  for (const auto& r : pe.resources) {
    if (r.type != 16) continue;
    auto v    = host::parse_version_info(r.data);
    // Splits two 32-bit words into four 16-bit numbers, high half first: 0x00010002 and 0x00030004
    // give 1.2.3.4.
    auto four = [](std::uint32_t ms, std::uint32_t ls) {
      return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff);
    };
    json strings = json::object();
    for (const auto& [k, s] : v.strings) strings[k] = s;
    json translations = json::array();
    for (auto t : v.translations) translations.push_back(hex(t));
    return {{"file_version", four(v.file_version_ms, v.file_version_ls)},
            {"product_version", four(v.product_version_ms, v.product_version_ls)},
            {"flags_mask", hex(v.flags_mask)},
            {"flags", hex(v.flags)},
            {"os", hex(v.os)},
            {"type", hex(v.type)},
            {"subtype", hex(v.subtype)},
            {"date", four(v.date_ms, v.date_ls)},
            {"string_table", v.string_table},
            {"strings", strings},
            {"translations", translations}};
  }
  // Without such a resource the version is JSON null.
  return nullptr;
}

}  // namespace

// Describes the module's own tables and bitmaps first, then its gauges. The name in only narrows
// the gauges array; headers and bitmaps are still listed in full.
json module_json(host::Module& m, const std::optional<std::string>& only) {
  host::Simulator& sim = m.simulator();
  json out;
  out["file"]       = m.file().string();
  out["base"]       = hex(m.base());
  out["image_size"] = hex(m.image_size());
  // Used for the fixed fields alone; the gauge header addresses come from m.gauges().
  auto lk           = sim.read<GAUGESLINKAGE<0>>(m.linkage_address());
  json headers      = json::array();
  for (auto& g : m.gauges()) headers.push_back(hex(g.header_address()));
  out["Linkage"]     = {{"address", hex(m.linkage_address())},
                        {"module_id", hex(lk.module_id)},
                        {"module_init", hex(lk.module_init)},
                        {"module_deinit", hex(lk.module_deinit)},
                        {"reserved", json::array({lk.reserved1, lk.reserved2, lk.reserved3})},
                        {"gauge_headers", headers}};
  // Read before gauge_json places anything below, so it shows the table as it was when this call
  // began.
  auto it            = sim.read<GAUGESIMPORT>(m.import_table_address());
  out["ImportTable"] = {{"address", hex(m.import_table_address())},
                        {"module",
                         {{"import_id", hex(it.import_id)},
                          {"end_id", hex(it.end_id)},
                          {"end_ptr", hex(it.end_ptr)}}},
                        {"host", {{"panels", hex(it.panels)}}}};
  json bitmaps       = json::array();
  for (auto id : m.bitmap_ids()) {
    // Caught for each bitmap, so one that cannot be decoded is listed with its error and the rest
    // still appear. Errors in a gauge are not caught this way and reach the caller.
    try {
      const auto& b = m.bitmap(id);
      json palette  = json::array();
      for (const auto& c : b.palette)
        palette.push_back(fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b));
      bitmaps.push_back({{"id", hex(id)},
                         {"size", json::array({b.width, b.height})},
                         {"bits_per_pixel", b.bits_per_pixel},
                         {"palette_entries", b.palette.size()},
                         {"palette", palette}});
    } catch (const host::ModuleError& e) {
      bitmaps.push_back({{"id", hex(id)}, {"error", e.what()}});
    }
  }
  out["bitmaps"] = bitmaps;
  out["version"] = version_json(m);
  json gauges    = json::array();
  if (only) {
    gauges.push_back(gauge_json(m.gauge(*only)));
  } else {
    for (auto& g : m.gauges()) gauges.push_back(gauge_json(g));
  }
  out["gauges"] = gauges;
  return out;
}

namespace {

// True for an empty array as well, which print_text therefore prints as "none" on one line.
bool scalar_array(const json& a) {
  return std::none_of(a.begin(), a.end(),
                      [](const json& v) { return v.is_object() || v.is_array(); });
}

// Strings come without the quotes that dump() would add; numbers and booleans use their JSON form.
std::string scalar_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

}  // namespace

// Calls itself for nested values, two spaces deeper each time. Objects get a heading, arrays of
// plain values share one line, such as "size: 32 16", and arrays of objects get a numbered heading
// per entry, such as "gauges[0]:".
void print_text(std::FILE* out, const json& v, int indent) {
  std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
  for (const auto& [key, item] : v.items()) {
    if (item.is_object()) {
      std::fprintf(out, "%s%s:\n", pad.c_str(), key.c_str());
      print_text(out, item, indent + 1);
    } else if (item.is_array() && scalar_array(item)) {
      std::string line;
      // The separator goes in front of a value once the line has text, so none is left at the end.
      for (const auto& s : item) line += (line.empty() ? "" : " ") + scalar_text(s);
      std::fprintf(out, "%s%s: %s\n", pad.c_str(), key.c_str(),
                   item.empty() ? "none" : line.c_str());
    } else if (item.is_array()) {
      if (item.empty()) std::fprintf(out, "%s%s: none\n", pad.c_str(), key.c_str());
      std::size_t k = 0;
      for (const auto& e : item) {
        std::fprintf(out, "%s%s[%zu]:\n", pad.c_str(), key.c_str(), k++);
        print_text(out, e, indent + 1);
      }
    } else {
      std::fprintf(out, "%s%s: %s\n", pad.c_str(), key.c_str(), scalar_text(item).c_str());
    }
  }
}

}  // namespace bench
