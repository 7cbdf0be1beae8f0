// The services table and the twelve services a module reaches through it.
#include <algorithm>

#include "impl.h"

namespace host {
namespace {

using Args = std::vector<std::uint32_t>;
using Impl = Simulator::Impl;

// A service that works on the gauge whose root element is its first argument.
void check_root(Impl& i, const Service& s, const Args& a) { i.gauge_of_root(a[0], s.name); }

// The tree may not be installed or killed under its own update.
Gauge& not_updating(Impl& i, const Service& s, const Args& a) {
  Gauge& g = i.gauge_of_root(a[0], s.name);
  // Compares addresses, since the question is whether this very gauge is being updated; another
  // gauge's update does not stand in the way. A callback run by an update could otherwise empty or
  // rebuild the element list that the update is still walking.
  if (std::find(i.updating.begin(), i.updating.end(), &g) != i.updating.end()) {
    throw ModuleFault(fmt::format("{} called {} while the gauge's elements are being updated",
                                  i.current_site, s.name));
  }
  return g;
}

void element_list_install(Impl& i, const Service& s, const Args& a) {
  i.install_tree(not_updating(i, s, a));
}

void element_list_update(Impl& i, const Service& s, const Args& a) {
  i.update_tree(i.gauge_of_root(a[0], s.name));
}

void element_list_kill(Impl& i, const Service& s, const Args& a) {
  i.kill_tree(not_updating(i, s, a));
}

void mouse_list_install(Impl& i, const Service&, const Args& a) {
  // a[0] is the list's address and its key, a[1] the gauge header that Gauge::click() later
  // matches, and a[2] points to the size. Installing a list again replaces its record and leaves
  // it unregistered until mouse_list_register is called.
  i.mouse_lists[a[0]] = MouseList{a[0], a[1], i.self->read<PIXPOINT>(a[2]), false};
}

void mouse_list_register(Impl& i, const Service&, const Args& a) {
  // Only a[0] is used; the second argument still counts in the table because the callee has to pop
  // it.
  auto it = i.mouse_lists.find(a[0]);
  if (it == i.mouse_lists.end()) {
    throw ModuleFault(fmt::format("mouse_list_register: list {} was never installed", hex(a[0])));
  }
  it->second.registered = true;
}

// Erasing an unknown list does nothing, so unregistering twice is no error.
void mouse_list_unregister(Impl& i, const Service&, const Args& a) { i.mouse_lists.erase(a[0]); }

void trigger_key_event(Impl& i, const Service&, const Args& a) { i.send_event({a[0], a[1]}); }

// The token the module asked for is the call's second recorded argument (see service()).
void lookup_var(Impl& i, const Service&, const Args& a) {
  i.note_lookup(a[1]);
  // a[0] is the address of the module's MODULE_VAR, of which only the value field is written. A
  // token that was never set gives 0.0.
  i.self->write<double>(a[0] + offsetof(MODULE_VAR, value), i.self->var(a[1]));
}

// The services this host offers, by byte offset in the table, each with its handler.
constexpr Service kServices[] = {
    {96, "element_list_query", 1, check_root},
    {100, "element_list_install", 2, element_list_install},
    {104, "element_list_initialize", 1, check_root},
    {108, "element_list_update", 1, element_list_update},
    {112, "element_list_generate", 2, check_root},
    {116, "element_list_plot", 1, check_root},
    {124, "element_list_kill", 1, element_list_kill},
    {128, "mouse_list_install", 3, mouse_list_install},
    {132, "mouse_list_register", 2, mouse_list_register},
    {136, "mouse_list_unregister", 2, mouse_list_unregister},
    {144, "trigger_key_event", 2, trigger_key_event},
    {160, "lookup_var", 1, lookup_var},
};

const Service* find_service(std::uint32_t offset) {
  for (const auto& s : kServices)
    if (s.offset == offset) return &s;
  return nullptr;
}

}  // namespace

// Finds only roots that query() or install() has entered in the map and kill() has not taken out
// again.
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
  // On entry esp points at the return address and the arguments lie above it. With two arguments,
  // at esp + 4 and esp + 8, the module goes on at ret with esp + 12, as after a stdcall return.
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

void Simulator::Impl::send_event(const KeyEvent& e) {
  self->events_.push_back(e);
  if (self->on_event) self->on_event(e);
}

void Simulator::Impl::note_lookup(std::uint32_t token) {
  // While no gauge is running the token is not noted. Once the set is full, new tokens are dropped
  // without an error.
  if (running && running->looked_up_.size() < kMaxLookedUpTokens) running->looked_up_.insert(token);
}

void Simulator::Impl::service(const Service& s, const std::vector<std::uint32_t>& a) {
  ServiceCall record{s.name, a};
  // lookup_var's token, read from the variable the module passes, goes with the call.
  if (s.handler == lookup_var) record.args.push_back(self->read<std::uint32_t>(a[0]));
  // Traced before the handler runs, so a call that then throws is still in the trace. The handler
  // gets record.args, not a, because lookup_var reads the added token at index 1.
  if (self->tracing) self->trace_.push_back(record);
  s.handler(*this, s, record.args);
}

}  // namespace host
