// The records and services through which a gauge module and the panel system meet.
//
// Every record here has a fixed byte layout: little-endian, 32-bit addresses. A module is built
// for 32-bit Windows and sees the address fields as real pointers; the host reads the same
// records out of a loaded module image and sees each address as a plain 32-bit number. The
// static_asserts at the bottom hold on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define GAUGES_MODULE_SIDE 1
#define GAUGE_CALL __stdcall
// A field holding an address in the module's 32-bit image.
template <class T>
using ptr32 = T;
#else
#define GAUGE_CALL
template <class T>
using ptr32 = std::uint32_t;
#endif

struct GAUGEHDR;
struct ELEMENT_HEADER;
struct ELEMENT_ICON;
struct MODULE_VAR;
struct MOUSERECT;
struct PANELS;

struct PIXPOINT {
  std::int32_t x;
  std::int32_t y;
};

struct PIXBOX {
  std::int32_t x;
  std::int32_t y;
  std::int32_t size_x;
  std::int32_t size_y;
};

// Routine and callback kinds, all with the callee-pops convention.
using MODULE_ROUTINE   = ptr32<void(GAUGE_CALL*)()>;
using QUERY_ROUTINE    = ptr32<void(GAUGE_CALL*)()>;
using INSTALL_ROUTINE  = ptr32<void(GAUGE_CALL*)(std::uint32_t resource_handle)>;
using GENERATE_ROUTINE = ptr32<void(GAUGE_CALL*)(std::uint32_t phase)>;
using ELEMENT_CALLBACK = ptr32<double(GAUGE_CALL*)(ELEMENT_ICON*)>;
using VAR_CALLBACK     = ptr32<double(GAUGE_CALL*)(MODULE_VAR*)>;
using MOUSE_FUNCTION   = ptr32<std::uint32_t(GAUGE_CALL*)(PIXPOINT*, std::uint32_t flags)>;

// Image flags.
inline constexpr std::uint32_t IMAGE_USE_TRANSPARENCY = 0x1;  // pure black is not drawn
inline constexpr std::uint32_t IMAGE_USE_ERASE        = 0x2;  // what lay beneath is restored
inline constexpr std::uint32_t IMAGE_USE_BRIGHT       = 0x4;  // not dimmed at night

// Element types.
inline constexpr std::uint32_t ELEMENT_TYPE_STATIC_IMAGE = 0;
inline constexpr std::uint32_t ELEMENT_TYPE_NEEDLE       = 1;
inline constexpr std::uint32_t ELEMENT_TYPE_SLIDER       = 3;
inline constexpr std::uint32_t ELEMENT_TYPE_ICON         = 4;

// Mouse-area record types and flags.
inline constexpr std::uint32_t MOUSE_RECT_EOL    = 0;
inline constexpr std::uint32_t MOUSE_RECT_PARENT = 1;
inline constexpr std::uint32_t MOUSE_RECT_CHILD  = 2;
inline constexpr std::uint32_t MOUSE_RECT_END    = 3;
inline constexpr std::int32_t CURSOR_NONE        = -1;
inline constexpr std::int32_t CURSOR_HAND        = 5;
inline constexpr std::uint32_t MOUSE_LEFTSINGLE  = 0x20000000;

// Header versions and the fixed record identifiers.
inline constexpr std::uint32_t GAUGE_HEADER_VERSION_610 = 610;
inline constexpr std::uint32_t GAUGE_HEADER_VERSION_700 = 700;
inline constexpr std::uint32_t GAUGE_MODULE_ID          = 0x13;
inline constexpr std::uint32_t GAUGE_IMPORT_ID_PANELS   = 0x0F;

#pragma pack(push, 4)
// A simulator variable binding; packed so that the value lies at offset 12.
struct MODULE_VAR {
  std::uint32_t token;
  ptr32<void*> var_ptr;    // host-owned
  std::uint32_t var_type;  // host-owned
  double value;
  double old_value;  // host-owned
};
#pragma pack(pop)

struct FAILURE_RECORD {
  std::uint32_t key;  // 0 ends a list
  std::uint32_t action;
  std::uint32_t reserved;
};

struct NONLINEARITY {
  PIXPOINT point;
  double value;
  double degrees;  // host-owned
};

// The first 60 bytes of every element.
struct ELEMENT_HEADER {
  std::uint32_t element_type;
  std::uint32_t resource_id;
  PIXPOINT position;
  PIXPOINT previous_position;  // host-owned
  PIXPOINT image_offset;
  ptr32<GAUGEHDR*> gauge_header;
  ptr32<ELEMENT_HEADER*> previous_element;  // host-owned
  ptr32<ELEMENT_HEADER* const*> children;   // null-terminated, or 0
  ptr32<const FAILURE_RECORD*> failure_list;
  std::uint32_t image_flags;
  std::uint32_t special_flags;
  std::uint32_t reserved;
};

// A background image. `image` is stored by the host at install: the address of its image
// record, whose pixel size (PIXPOINT) lies 4 bytes in.
struct ELEMENT_STATIC_IMAGE {
  ELEMENT_HEADER header;
  ptr32<void*> image;
  std::uint32_t host_owned[4];
};

// The same record as a version-700 gauge has it.
struct ELEMENT_STATIC_IMAGE_V700 {
  ELEMENT_HEADER header;
  ptr32<void*> image;
  std::uint32_t host_owned[8];
};

struct ELEMENT_ICON {
  ELEMENT_HEADER header;
  MODULE_VAR source_var;
  std::uint32_t reserved5;
  std::uint32_t switch_mode;
  std::uint32_t host_owned1[4];
  std::uint32_t image_count;
  std::uint32_t host_owned2[4];
  ELEMENT_CALLBACK element_callback;
};

struct ELEMENT_SLIDER {
  ELEMENT_HEADER header;
  MODULE_VAR source_var_x;
  VAR_CALLBACK update_x_callback;
  std::uint32_t padding;
  double scale_x;
  MODULE_VAR source_var_y;
  VAR_CALLBACK update_y_callback;
  double scale_y;
  std::uint32_t host_owned[6];
};

struct ELEMENT_NEEDLE {
  ELEMENT_HEADER header;
  MODULE_VAR source_var;
  VAR_CALLBACK update_callback;
  std::uint32_t host_owned1[5];
  ptr32<const NONLINEARITY*> nonlinearity_table;
  std::uint32_t nonlinearity_count;
  std::int32_t max_degrees_per_tick;
  std::uint32_t host_owned2[25];
};

// One entry of a click-area list: a parent, its children, an end of parent, an end of list.
struct MOUSERECT {
  std::uint32_t rect_type;
  PIXBOX relative_box;
  std::int32_t cursor;
  std::uint32_t help_id;
  std::uint32_t mouse_flags;
  std::uint32_t event_id;
  MOUSE_FUNCTION mouse_function;
  ptr32<void*> api_data;
};

// The gauge header; a version-610 header is exactly this record.
struct GAUGEHDR {
  std::uint32_t version;
  ptr32<const char*> name;
  ptr32<ELEMENT_HEADER* const*> element_list;  // only the first entry, the root, is read
  QUERY_ROUTINE query_routine;
  INSTALL_ROUTINE install_routine;
  QUERY_ROUTINE initialize_routine;
  QUERY_ROUTINE update_routine;
  GENERATE_ROUTINE generate_routine;
  QUERY_ROUTINE draw_routine;
  QUERY_ROUTINE kill_routine;
  std::uint32_t reserved4;
  std::uint32_t size_x_mm;
  std::uint32_t host_owned1[8];
  ptr32<MOUSERECT*> mouse_rect;  // version 700 only; 0 in a version-610 header
  std::uint32_t host_owned2;
};

// A version-700 header: the common head, then the parameter text the host stores.
struct GAUGEHDR_V700 {
  GAUGEHDR head;
  std::uint32_t host_owned3;
  ptr32<const char*> parameters;
  std::uint32_t host_owned4[6];
};

// The exported module record, sized by its gauge count.
template <std::size_t GaugeCount>
struct GAUGESLINKAGE {
  std::uint32_t module_id;
  MODULE_ROUTINE module_init;
  MODULE_ROUTINE module_deinit;
  std::uint32_t reserved1;
  std::uint32_t reserved2;
  std::uint32_t reserved3;
  ptr32<GAUGEHDR*> gauge_headers[GaugeCount + 1];  // null-terminated
};

// The exported slot that receives the services table.
struct GAUGESIMPORT {
  std::uint32_t import_id;
  ptr32<PANELS*> panels;
  std::uint32_t end_id;
  ptr32<void*> end_ptr;
};

// The host's services, at fixed byte offsets. Slots not named here are never called by our
// modules; the host fills them too.
struct PANELS {
  std::uint32_t slots_0_to_92[24];
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root)> element_list_query;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root, std::uint32_t resource_handle)>
      element_list_install;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root)> element_list_initialize;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root)> element_list_update;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root, std::uint32_t phase)> element_list_generate;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root)> element_list_plot;
  std::uint32_t slot_120;
  ptr32<void(GAUGE_CALL*)(ELEMENT_HEADER* root)> element_list_kill;
  ptr32<void(GAUGE_CALL*)(MOUSERECT* list, GAUGEHDR* header, PIXPOINT* size)> mouse_list_install;
  ptr32<void(GAUGE_CALL*)(MOUSERECT* list, GAUGEHDR* header)> mouse_list_register;
  ptr32<void(GAUGE_CALL*)(MOUSERECT* list, GAUGEHDR* header)> mouse_list_unregister;
  std::uint32_t slot_140;
  ptr32<void(GAUGE_CALL*)(std::uint32_t event_id, std::uint32_t value)> trigger_key_event;
  std::uint32_t slots_148_to_156[3];
  ptr32<void(GAUGE_CALL*)(MODULE_VAR* binding)> lookup_var;
  std::uint32_t slots_164_to_252[23];
};

inline constexpr std::size_t PANELS_SLOT_COUNT = 64;

// clang-format off
static_assert(sizeof(PIXPOINT) == 8 && sizeof(PIXBOX) == 16);
static_assert(offsetof(PIXBOX, size_x) == 8 && offsetof(PIXBOX, size_y) == 12);

static_assert(sizeof(MODULE_VAR) == 28);
static_assert(offsetof(MODULE_VAR, token) == 0);
static_assert(offsetof(MODULE_VAR, var_ptr) == 4);
static_assert(offsetof(MODULE_VAR, var_type) == 8);
static_assert(offsetof(MODULE_VAR, value) == 12);
static_assert(offsetof(MODULE_VAR, old_value) == 20);

static_assert(sizeof(FAILURE_RECORD) == 12);
static_assert(offsetof(FAILURE_RECORD, action) == 4 && offsetof(FAILURE_RECORD, reserved) == 8);

static_assert(sizeof(NONLINEARITY) == 24);
static_assert(offsetof(NONLINEARITY, point) == 0);
static_assert(offsetof(NONLINEARITY, value) == 8);
static_assert(offsetof(NONLINEARITY, degrees) == 16);

static_assert(sizeof(ELEMENT_HEADER) == 60);
static_assert(offsetof(ELEMENT_HEADER, element_type) == 0);
static_assert(offsetof(ELEMENT_HEADER, resource_id) == 4);
static_assert(offsetof(ELEMENT_HEADER, position) == 8);
static_assert(offsetof(ELEMENT_HEADER, previous_position) == 16);
static_assert(offsetof(ELEMENT_HEADER, image_offset) == 24);
static_assert(offsetof(ELEMENT_HEADER, gauge_header) == 32);
static_assert(offsetof(ELEMENT_HEADER, previous_element) == 36);
static_assert(offsetof(ELEMENT_HEADER, children) == 40);
static_assert(offsetof(ELEMENT_HEADER, failure_list) == 44);
static_assert(offsetof(ELEMENT_HEADER, image_flags) == 48);
static_assert(offsetof(ELEMENT_HEADER, special_flags) == 52);
static_assert(offsetof(ELEMENT_HEADER, reserved) == 56);

static_assert(sizeof(ELEMENT_STATIC_IMAGE) == 80 && sizeof(ELEMENT_STATIC_IMAGE_V700) == 96);
static_assert(offsetof(ELEMENT_STATIC_IMAGE, image) == 60);
static_assert(offsetof(ELEMENT_STATIC_IMAGE_V700, image) == 60);

static_assert(sizeof(ELEMENT_ICON) == 136);
static_assert(offsetof(ELEMENT_ICON, source_var) == 60);
static_assert(offsetof(ELEMENT_ICON, source_var) + offsetof(MODULE_VAR, value) == 72);
static_assert(offsetof(ELEMENT_ICON, reserved5) == 88);
static_assert(offsetof(ELEMENT_ICON, switch_mode) == 92);
static_assert(offsetof(ELEMENT_ICON, host_owned1) == 96);
static_assert(offsetof(ELEMENT_ICON, image_count) == 112);
static_assert(offsetof(ELEMENT_ICON, host_owned2) == 116);
static_assert(offsetof(ELEMENT_ICON, element_callback) == 132);

static_assert(sizeof(ELEMENT_SLIDER) == 168);
static_assert(offsetof(ELEMENT_SLIDER, source_var_x) == 60);
static_assert(offsetof(ELEMENT_SLIDER, update_x_callback) == 88);
static_assert(offsetof(ELEMENT_SLIDER, padding) == 92);
static_assert(offsetof(ELEMENT_SLIDER, scale_x) == 96);
static_assert(offsetof(ELEMENT_SLIDER, source_var_y) == 104);
static_assert(offsetof(ELEMENT_SLIDER, source_var_y) + offsetof(MODULE_VAR, value) == 116);
static_assert(offsetof(ELEMENT_SLIDER, update_y_callback) == 132);
static_assert(offsetof(ELEMENT_SLIDER, scale_y) == 136);
static_assert(offsetof(ELEMENT_SLIDER, host_owned) == 144);

static_assert(sizeof(ELEMENT_NEEDLE) == 224);
static_assert(offsetof(ELEMENT_NEEDLE, source_var) == 60);
static_assert(offsetof(ELEMENT_NEEDLE, update_callback) == 88);
static_assert(offsetof(ELEMENT_NEEDLE, host_owned1) == 92);
static_assert(offsetof(ELEMENT_NEEDLE, nonlinearity_table) == 112);
static_assert(offsetof(ELEMENT_NEEDLE, nonlinearity_count) == 116);
static_assert(offsetof(ELEMENT_NEEDLE, max_degrees_per_tick) == 120);
static_assert(offsetof(ELEMENT_NEEDLE, host_owned2) == 124);

static_assert(sizeof(MOUSERECT) == 44);
static_assert(offsetof(MOUSERECT, rect_type) == 0);
static_assert(offsetof(MOUSERECT, relative_box) == 4);
static_assert(offsetof(MOUSERECT, cursor) == 20);
static_assert(offsetof(MOUSERECT, help_id) == 24);
static_assert(offsetof(MOUSERECT, mouse_flags) == 28);
static_assert(offsetof(MOUSERECT, event_id) == 32);
static_assert(offsetof(MOUSERECT, mouse_function) == 36);
static_assert(offsetof(MOUSERECT, api_data) == 40);

static_assert(sizeof(GAUGEHDR) == 88 && sizeof(GAUGEHDR_V700) == 120);
static_assert(offsetof(GAUGEHDR, version) == 0);
static_assert(offsetof(GAUGEHDR, name) == 4);
static_assert(offsetof(GAUGEHDR, element_list) == 8);
static_assert(offsetof(GAUGEHDR, query_routine) == 12);
static_assert(offsetof(GAUGEHDR, install_routine) == 16);
static_assert(offsetof(GAUGEHDR, initialize_routine) == 20);
static_assert(offsetof(GAUGEHDR, update_routine) == 24);
static_assert(offsetof(GAUGEHDR, generate_routine) == 28);
static_assert(offsetof(GAUGEHDR, draw_routine) == 32);
static_assert(offsetof(GAUGEHDR, kill_routine) == 36);
static_assert(offsetof(GAUGEHDR, reserved4) == 40);
static_assert(offsetof(GAUGEHDR, size_x_mm) == 44);
static_assert(offsetof(GAUGEHDR, host_owned1) == 48);
static_assert(offsetof(GAUGEHDR, mouse_rect) == 80);
static_assert(offsetof(GAUGEHDR, host_owned2) == 84);
static_assert(offsetof(GAUGEHDR_V700, host_owned3) == 88);
static_assert(offsetof(GAUGEHDR_V700, parameters) == 92);
static_assert(offsetof(GAUGEHDR_V700, host_owned4) == 96);

static_assert(sizeof(GAUGESLINKAGE<1>) == 32 && sizeof(GAUGESLINKAGE<4>) == 44);
static_assert(offsetof(GAUGESLINKAGE<1>, module_id) == 0);
static_assert(offsetof(GAUGESLINKAGE<1>, module_init) == 4);
static_assert(offsetof(GAUGESLINKAGE<1>, module_deinit) == 8);
static_assert(offsetof(GAUGESLINKAGE<1>, reserved1) == 12);
static_assert(offsetof(GAUGESLINKAGE<1>, reserved2) == 16);
static_assert(offsetof(GAUGESLINKAGE<1>, reserved3) == 20);
static_assert(offsetof(GAUGESLINKAGE<1>, gauge_headers) == 24);

static_assert(sizeof(GAUGESIMPORT) == 16);
static_assert(offsetof(GAUGESIMPORT, import_id) == 0 && offsetof(GAUGESIMPORT, panels) == 4);
static_assert(offsetof(GAUGESIMPORT, end_id) == 8 && offsetof(GAUGESIMPORT, end_ptr) == 12);

static_assert(sizeof(PANELS) == PANELS_SLOT_COUNT * 4);
static_assert(offsetof(PANELS, element_list_query) == 96);
static_assert(offsetof(PANELS, element_list_install) == 100);
static_assert(offsetof(PANELS, element_list_initialize) == 104);
static_assert(offsetof(PANELS, element_list_update) == 108);
static_assert(offsetof(PANELS, element_list_generate) == 112);
static_assert(offsetof(PANELS, element_list_plot) == 116);
static_assert(offsetof(PANELS, element_list_kill) == 124);
static_assert(offsetof(PANELS, mouse_list_install) == 128);
static_assert(offsetof(PANELS, mouse_list_register) == 132);
static_assert(offsetof(PANELS, mouse_list_unregister) == 136);
static_assert(offsetof(PANELS, trigger_key_event) == 144);
static_assert(offsetof(PANELS, lookup_var) == 160);
// clang-format on
