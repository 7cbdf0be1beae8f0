// The services table and the twelve services a module reaches through it.
#include <algorithm>

#include "impl.h"

namespace host {
namespace {

// The services this host offers, by byte offset in the table.
constexpr Service kServices[] = {
    {96, "element_list_query", 1},       {100, "element_list_install", 2},
    {104, "element_list_initialize", 1}, {108, "element_list_update", 1},
    {112, "element_list_generate", 2},   {116, "element_list_plot", 1},
    {124, "element_list_kill", 1},       {128, "mouse_list_install", 3},
    {132, "mouse_list_register", 2},     {136, "mouse_list_unregister", 2},
    {144, "trigger_key_event", 2},       {160, "lookup_var", 1},
};

const Service* find_service(std::uint32_t offset) {
  for (const auto& s : kServices)
    if (s.offset == offset) return &s;
  return nullptr;
}

}  // namespace

Gauge& Simulator::Impl::gauge_of_root(std::uint32_t root, const char* service) {
  auto it = gauges_by_root.find(root);
  if (it == gauges_by_root.end()) {
    throw ModuleFault(
        fmt::format("{} was given {}, which is the root element of no gauge", service, hex(root)));
  }
  return *it->second;
}

void Simulator::Impl::on_thunk(std::uint32_t offset) {
  std::uint32_t esp = reg(UC_X86_REG_ESP);
  auto ret          = self->read<std::uint32_t>(esp);
  const Service* s  = find_service(offset);
  if (!s) {
    std::string what = fmt::format("unsupported slot {}", offset);
    if (self->tracing) self->trace_.push_back({what, {}});
    self->unsupported_.push_back(offset);
    throw ModuleFault(
        fmt::format("{} called the services table slot at offset {}, which this "
                    "host does not offer",
                    current_site, offset));
  }
  std::vector<std::uint32_t> args(static_cast<std::size_t>(s->arg_count));
  self->read(esp + 4, args.data(), 4 * args.size());
  service(*s, args);
  set_reg(UC_X86_REG_EAX, 0);
  set_reg(UC_X86_REG_ESP, esp + 4 + 4 * static_cast<std::uint32_t>(args.size()));
  set_reg(UC_X86_REG_EIP, ret);
}

void Simulator::Impl::service(const Service& s, const std::vector<std::uint32_t>& a) {
  ServiceCall record{s.name, a};
  std::string_view name = s.name;
  if (name == "lookup_var") {
    // Record the token the module asked for as a second argument.
    auto token = self->read<std::uint32_t>(a[0]);
    record.args.push_back(token);
  }
  if (self->tracing) self->trace_.push_back(record);

  if (name == "element_list_install" || name == "element_list_kill") {
    Gauge& g = gauge_of_root(a[0], s.name);
    if (std::find(updating.begin(), updating.end(), &g) != updating.end()) {
      throw ModuleFault(fmt::format("{} called {} while the gauge's elements are being updated",
                                    current_site, name));
    }
  }
  if (name == "element_list_install") {
    install_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_update") {
    update_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_kill") {
    kill_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_query" || name == "element_list_initialize" ||
             name == "element_list_generate" || name == "element_list_plot") {
    gauge_of_root(a[0], s.name);
  } else if (name == "mouse_list_install") {
    MouseList list{a[0], a[1], self->read<PIXPOINT>(a[2]), false};
    mouse_lists[a[0]] = list;
  } else if (name == "mouse_list_register") {
    auto it = mouse_lists.find(a[0]);
    if (it == mouse_lists.end()) {
      throw ModuleFault(fmt::format("mouse_list_register: list {} was never installed", hex(a[0])));
    }
    it->second.registered = true;
  } else if (name == "mouse_list_unregister") {
    mouse_lists.erase(a[0]);
  } else if (name == "trigger_key_event") {
    KeyEvent e{a[0], a[1]};
    self->events_.push_back(e);
    if (self->on_event) self->on_event(e);
  } else if (name == "lookup_var") {
    const std::uint32_t token = record.args[1];
    if (running && running->looked_up_.size() < kMaxLookedUpTokens)
      running->looked_up_.insert(token);
    self->write<double>(a[0] + offsetof(MODULE_VAR, value), self->var(token));
  }
}

}  // namespace host
