// Loaded by the engine into each of the app's web processes: hands the app's batches for a page to
// the bridge's delivery function as they arrive, output as Uint8Arrays, so a terminal flood
// crosses without a script to parse or Base64 to decode; and gives the process's free heap back
// to the system when the app says a flood is over; and keeps the script heap's growth close to what
// the page holds and the allocator's returns of memory to a slower pace.
#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/engine_heap.hpp"
#include "platform/page_extension_messages.hpp"

namespace {

using ot::shell::gtk::kPageDeliverMessage;
using ot::shell::gtk::kPageDeliverType;
using ot::shell::gtk::kPageReadyMessage;
using ot::shell::gtk::kPageReadyType;
using ot::shell::gtk::kPageReleasedType;
using ot::shell::gtk::kPageReleaseMessage;
using ot::shell::gtk::kPageReleaseType;

// What the extension keeps per page: the script context of its current document, that
// document's generation, and the buffer its batches' output is copied into. A batch names the
// generation it was made for, so a reload never receives what was bound for the document before
// it.
struct PageState {
  JSCContext* context = nullptr;
  // The same context as the engine's C interface names it, which alone can ask for a collection;
  // held like the other.
  JSGlobalContextRef global = nullptr;
  std::uint64_t generation = 0;
  // An ArrayBuffer of that context, reused for every batch: a flood then makes no buffers for
  // the engine's collector to hold until its next sweep. The page copies what it keeps before
  // the delivery returns.
  JSCValue* scratch = nullptr;
  bool delivering = false;
};

void forget_document(PageState& state) {
  g_clear_object(&state.scratch);
  g_clear_object(&state.context);
  if (state.global) JSGlobalContextRelease(state.global);
  state.global = nullptr;
}

std::uint64_t next_generation() {
  // Unique across web processes too: a crashed page's successor starts a fresh count, and a
  // batch still on its way to the former document must not match it.
  static std::uint64_t next = (std::uint64_t(g_random_int()) << 32) | g_random_int();
  return ++next;
}

void free_state(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  forget_document(*state);
  delete state;
}

PageState& state_of(WebKitWebPage* page) {
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "ot-state"));
  if (!state) {
    state = new PageState;
    g_object_set_data_full(G_OBJECT(page), "ot-state", state, free_state);
  }
  return *state;
}

// A Uint8Array holding one output item. The engine's own allocation, filled with one copy: an
// array over the message's memory would need the engine's guarded heap turned off, which the web
// process forbids, and memory the collector can see is collected when the page lets go of it.
JSCValue* bytes_array(JSCContext* context, GVariant* item) {
  const gsize size = g_variant_get_size(item);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  gpointer data = jsc_value_typed_array_get_data(array, &length);
  if (data && length == size && size > 0) memcpy(data, g_variant_get_data(item), size);
  return array;
}

// The scratch buffer, at least `size` bytes; grown in steps so a flood settles on one.
JSCValue* scratch_of(PageState& state, gsize size) {
  constexpr gsize kStep = 256 * 1024;
  if (state.scratch && jsc_value_array_buffer_get_size(state.scratch) >= size) return state.scratch;
  g_clear_object(&state.scratch);
  const gsize capacity = (size + kStep - 1) / kStep * kStep;
  // The engine allocates and frees it; a buffer over our own memory would need its guarded heap
  // off.
  g_autoptr(JSCValue) made =
      jsc_value_new_typed_array(state.context, JSC_TYPED_ARRAY_UINT8, std::max(capacity, kStep));
  state.scratch = jsc_value_typed_array_get_buffer(made);
  return state.scratch;
}

// Views of the scratch buffer holding each output item in turn, or null when it can't be had.
GPtrArray* borrowed_arrays(PageState& state, GVariant* output) {
  const gsize count = g_variant_n_children(output);
  gsize total = 0;
  for (gsize i = 0; i < count; ++i) {
    g_autoptr(GVariant) item = g_variant_get_child_value(output, i);
    total += g_variant_get_size(item);
  }
  if (count == 0) return g_ptr_array_new();
  JSCValue* buffer = scratch_of(state, total);
  gsize capacity = 0;
  auto* base =
      static_cast<guint8*>(buffer ? jsc_value_array_buffer_get_data(buffer, &capacity) : nullptr);
  if (!base || capacity < total) return nullptr;
  GPtrArray* arrays = g_ptr_array_new_full(guint(count), g_object_unref);
  gsize at = 0;
  for (gsize i = 0; i < count; ++i) {
    g_autoptr(GVariant) item = g_variant_get_child_value(output, i);
    const gsize size = g_variant_get_size(item);
    if (size > 0) memcpy(base + at, g_variant_get_data(item), size);
    g_ptr_array_add(arrays, jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, at,
                                                                  gssize(size)));
    at += size;
  }
  return arrays;
}

void deliver(PageState& state, GVariant* parameters) {
  guint64 generation = 0;
  const char* batch_json = nullptr;
  g_autoptr(GVariant) output = nullptr;
  g_variant_get(parameters, "(t&s@aay)", &generation, &batch_json, &output);
  if (!state.context || generation != state.generation) return;

  JSCContext* context = state.context;
  g_autoptr(JSCValue) fn = jsc_context_get_value(context, "__otShellDeliver");
  if (!jsc_value_is_function(fn)) return;
  g_autoptr(JSCValue) batch = jsc_value_new_from_json(context, batch_json);
  if (!batch || !jsc_value_is_array(batch)) {
    jsc_context_clear_exception(context);
    return;
  }
  // Output is lent from the scratch buffer for the length of the call; a delivery nested in
  // another (page script spinning the loop) gets arrays of its own.
  g_autoptr(GPtrArray) arrays = state.delivering ? nullptr : borrowed_arrays(state, output);
  const bool lent = arrays != nullptr;
  if (!lent) {
    const gsize count = g_variant_n_children(output);
    arrays = g_ptr_array_new_full(guint(count), g_object_unref);
    for (gsize i = 0; i < count; ++i) {
      g_autoptr(GVariant) item = g_variant_get_child_value(output, i);
      g_ptr_array_add(arrays, bytes_array(context, item));
    }
  }
  g_autoptr(JSCValue) blobs = jsc_value_new_array_from_garray(context, arrays);
  g_autoptr(JSCValue) borrowed = jsc_value_new_boolean(context, lent);
  JSCValue* args[] = {batch, blobs, borrowed};
  state.delivering = true;
  g_autoptr(JSCValue) result = jsc_value_function_callv(fn, 3, args);
  state.delivering = false;
  // The bridge reports the page's own failures itself; nothing may stay behind for the next call.
  jsc_context_clear_exception(context);
}

std::uint64_t resident_bytes() {
  unsigned long size = 0, pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
}

// The engine collects the page's script heap only as the page allocates, and a page that has gone
// idle allocates next to nothing. A terminal's contents save (its whole scrollback serialised,
// then posted) leaves 100 MiB and more of garbage that stayed for as long as the page was left
// alone; the tail of a flood leaves some too. So the heap is collected here, once, at the quiet
// moment the app chose, and the engine's allocator hands the freed pages back by itself. What
// stays is the C heap's free memory (text shaping, drawing, message buffers), which glibc keeps
// for reuse until asked to trim.
bool release(PageState& state, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageReleaseType))) {
    return false;
  }
  guint64 generation = 0;
  g_variant_get(parameters, kPageReleaseType, &generation);
  if (generation == 0 || generation != state.generation) return false;
  const std::uint64_t before = resident_bytes();
  const gint64 start = g_get_monotonic_time();
  if (state.global) ot::platform::collect_engine_heap(state.global);
  malloc_trim(0);
  const gint64 took = g_get_monotonic_time() - start;
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kPageReleaseMessage,
                                       g_variant_new(kPageReleasedType, guint64(before),
                                                     guint64(resident_bytes()), guint64(took))));
  return true;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  // Only the app's own process can send these; anything of another name or shape is ignored.
  const char* name = webkit_user_message_get_name(message);
  // One left unanswered is answered by the engine as not handled.
  if (g_strcmp0(name, kPageReleaseMessage) == 0) return release(state_of(page), message);
  if (g_strcmp0(name, kPageDeliverMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageDeliverType))) {
    deliver(state_of(page), parameters);
  }
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageState& state = state_of(page);
  forget_document(state);
  state.context = webkit_frame_get_js_context(frame);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  state.global = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (state.global) JSGlobalContextRetain(state.global);
  state.generation = next_generation();
  // The app switches this document's traffic over once it hears the document is reachable here.
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(kPageReadyMessage, g_variant_new(kPageReadyType, state.generation)),
      nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

// On a machine of 16 GiB or more the engine sizes its script heap to grow to about four times
// what a full collection left, and while collections come often it lets 256 MiB more be allocated
// before the next one. A terminal flood makes tens of MiB of short-lived objects a second (the
// widget's objects for every line that scrolls, the renderer's rows for every frame) beside the
// 50,000 lines of scrollback that stay, so the web process grew by 600 to 800 MiB during a 256 MiB
// flood. Here the heap grows by 1.3 times what survived, on every machine alike. The heap reads
// these when it is made, which is after the engine loads this module and before the page's first
// script. A setting made in the environment stays the person's.
void size_script_heap() {
  if (std::getenv("JSC_aggressiveHeapThresholdInMB") == nullptr) {
    jsc_options_set_uint("aggressiveHeapThresholdInMB", G_MAXUINT);
  }
  if (std::getenv("JSC_smallHeapGrowthFactor") == nullptr) {
    jsc_options_set_double("smallHeapGrowthFactor", 1.3);
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  size_script_heap();
  ot::platform::slow_engine_scavenger();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
