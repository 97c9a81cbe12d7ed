// The reply state shared by the sender and the receive thread: the receive
// buffer, `wIndex` and `pocatek` of the instance (core/ftdi.h), under the
// instance's `replyLock`.
//
// The sender resets the state before every frame it writes and purges the
// driver's buffers; the receive thread reads bytes from the driver and appends
// them. Both happen under this lock, so a reset never falls between a read and
// its append, and no byte read before the purge is appended after the reset.
#pragma once
