// Read by the firmware_access_raw_calls test, never compiled: each call
// below is one the check must name.
inline void RawCalls() {
  BS()->LocateProtocol(&gSomeProtocolGuid, nullptr, &interface);
  BS()->LocateDevicePath(&gSomeProtocolGuid, &cursor, &handle);
  BS()->LocateHandleBuffer (ByProtocol, &gSomeProtocolGuid, nullptr, &count, &handles);
  // BS()->LocateProtocol(...) in a comment is no call.
}
