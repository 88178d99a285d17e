/* A library that exports the libXi functions the X client's input table
 * takes, except XIChangeProperty. The extension test loads it in place of
 * libXi to show that one missing function keeps XInput off and no other
 * extension. Never called. */

void _XiGetDevicePresenceNotifyEvent(void) {}
void XIGetProperty(void) {}
void XFreeDeviceList(void) {}
void XListInputDevices(void) {}
void XSelectExtensionEvent(void) {}
