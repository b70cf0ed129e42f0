// Standard MIDI Files as one include: the event model, the reader of
// untrusted bytes, the writer, the JSON event form and the Latin-1 text of
// meta events. Include the single header where only one part is needed.
#pragma once

#include "midi/event_form.hpp"
#include "midi/events.hpp"
#include "midi/reader.hpp"
#include "midi/text_encoding.hpp"
#include "midi/writer.hpp"
