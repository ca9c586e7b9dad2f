// The obs-websocket vendor "Kestrune", reached only through libobs proc
// handlers: control surfaces send it "ClipThat" and "GetStatus".
#pragma once

namespace kestrune {

// Registers the vendor and its two requests; logs when obs-websocket is absent.
void registerVendor();

} // namespace kestrune
