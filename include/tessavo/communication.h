/*
 * Tessavo.Communication: the communication library of the Kavlo safety-
 * inspection instrument. A host application loads the library and drives it
 * through these functions; they all work on the library's one instance.
 *
 * Results: functions that succeed or fail return 1 or 0. Failed transfers
 * leave an end text that getLastError() copies out ("OK..." for orderly ends,
 * "ERR: ..." for failures).
 *
 * Thread safety
 * -------------
 * Commands (sendLink, sendNewLink, sendSwitchModeNew, sendSwitchModeOld,
 * sendNewDbStatus) are synchronous and must not overlap: call them from one
 * thread, and never while a transfer is requested or running
 * (isFromTransfer() or isToTransfer() returns 1).
 * While a transfer runs, the host may call from any thread: isFromTransfer,
 * isToTransfer, getTransferVal, getLastError, isAbort, setAbort,
 * isInitialized, isNewMode, getKavloVersion, getLastPage, getLinkName,
 * getLinkVersion, getLinkSerial. Copy the data out (getKavloData,
 * getKavDataLength) and hand new data over (setKavloData) only while no
 * transfer is requested or running. enableLogs, initUsbSerial and
 * resetLibrary belong to the idle library as well.
 *
 * String getters copy at most `capacity` bytes: the text and its zero byte
 * when it fits, else exactly `capacity` characters without a zero byte; they
 * return the number of bytes written. A null buffer or a capacity of 0 or less
 * writes nothing and returns 0.
 */
#ifndef TESSAVO_COMMUNICATION_H
#define TESSAVO_COMMUNICATION_H

#if defined(TESSAVO_STATIC)
#define TESSAVO_EXPORT
#elif defined(_WIN32)
#if defined(TESSAVO_BUILDING_LIBRARY)
#define TESSAVO_EXPORT __declspec(dllexport)
#else
#define TESSAVO_EXPORT __declspec(dllimport)
#endif
#else
#define TESSAVO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Port and identification */
TESSAVO_EXPORT int isInitialized(void);
TESSAVO_EXPORT int checkUsbFunction(void);
/* Opens the first device at 57600 baud; `name` receives its description. */
TESSAVO_EXPORT int initUsbSerial(char* name, int capacity, int* nameLength);
TESSAVO_EXPORT int sendLink(void);
TESSAVO_EXPORT int sendNewLink(void);
TESSAVO_EXPORT int sendSwitchModeNew(void);
TESSAVO_EXPORT int sendSwitchModeOld(void);
/* Free-memory percentage of the instrument's database (100: empty), -1: no answer. */
TESSAVO_EXPORT int sendNewDbStatus(void);
TESSAVO_EXPORT int getLinkName(char* buffer, int capacity);
TESSAVO_EXPORT int getLinkVersion(char* buffer, int capacity);
TESSAVO_EXPORT int getLinkSerial(char* buffer, int capacity);
TESSAVO_EXPORT int getKavloVersion(void);
TESSAVO_EXPORT int getLastPage(void);
TESSAVO_EXPORT int isNewMode(void);
/* Clears the library's new-mode flag without telling the instrument. */
TESSAVO_EXPORT void setOldMode(void);

/* Transfers */
/* Progress 1..100; above 1000 while the instrument prepares an upload. */
TESSAVO_EXPORT int getTransferVal(void);
TESSAVO_EXPORT int startTransferFromKavlo(void);
TESSAVO_EXPORT int isFromTransfer(void);
TESSAVO_EXPORT int isAbort(void);
TESSAVO_EXPORT void setAbort(void);
TESSAVO_EXPORT int getLastError(char* buffer, int capacity);
TESSAVO_EXPORT int getKavDataLength(void);
TESSAVO_EXPORT int getTransferDataLength(void);
/* Copies the data buffer out; -1 when `capacity` is too small. */
TESSAVO_EXPORT int getKavloData(unsigned char* buffer, int capacity);
/* Takes a copy of the import buffer; returns its size or -1. */
TESSAVO_EXPORT int setKavloData(unsigned char* data, int size);
TESSAVO_EXPORT int startTransferToKavlo(void);
TESSAVO_EXPORT int isToTransfer(void);

/* Library */
/* Turns the log on in `dir` (comunication.log; the previous one becomes .bak). */
TESSAVO_EXPORT void enableLogs(char* dir);
TESSAVO_EXPORT void resetLibrary(void);

#ifdef __cplusplus
}
#endif

#endif /* TESSAVO_COMMUNICATION_H */
