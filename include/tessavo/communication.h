/**
 * @file communication.h
 * @brief Tessavo.Communication: the communication library of the Kavlo
 * safety-inspection instrument.
 *
 * A host application loads the library (`Tessavo.Communication.dll` on
 * Windows, `libTessavo.Communication.so.0` on Linux) and drives it through the
 * 29 functions below. They all work on the library's one instance: there is no
 * handle to pass, and one process talks to one instrument. The header is C89
 * and C++; every function has C linkage and the Cdecl calling convention.
 *
 * A session, from start to end:
 * 1. enableLogs() (optional), then initUsbSerial(): opens the first device.
 * 2. sendNewLink(), and when it returns 0, sendLink(): identifies the
 *    instrument. The one that returned 1 tells the generation: sendNewLink()
 *    for the new firmware (database protocol), sendLink() for the old one
 *    (page protocol). getLinkName(), getLinkVersion(), getLinkSerial() and
 *    getKavloVersion() read what it said.
 * 3. A download: startTransferFromKavlo(), poll isFromTransfer() until it
 *    reads 0 (getTransferVal() for the progress, setAbort() to stop early),
 *    then getLastError() for the end text, getKavDataLength() and
 *    getKavloData() for the data.
 * 4. An upload: tsv_check_import() (tessavo/session.h) on the import buffer
 *    first, setKavloData() with the buffer, startTransferToKavlo(),
 *    poll isToTransfer() until it reads 0, then getLastError().
 * 5. resetLibrary() closes the device; unloading the library does too. A
 *    transfer still running then ends as setAbort() ends it first (see
 *    resetLibrary()).
 *
 * @section results Results
 * Functions that succeed or fail return 1 or 0. A transfer reports how it
 * ended only through its end text, which getLastError() copies out: texts
 * that begin with "OK" are orderly ends ("OK" itself: the data moved; "OK -
 * Empty DB"; the aborts "OK - Transfer ABORTED" and "OK - Transfer ABORT
 * requested"), texts that begin with "ERR:" and the text "Error from KAVLO!"
 * are failures. The end text stays until the next transfer ends: read it
 * after isFromTransfer() or isToTransfer() has dropped to 0, never right
 * after a start (it still holds the previous transfer's text, or "Decode
 * finished..." after an old-generation upload start).
 *
 * @section buffers Buffers
 * Every buffer is the caller's; the library writes at most `capacity` bytes
 * into it and keeps no pointer to it after the call returns.
 *
 * Text getters (getLinkName(), getLinkVersion(), getLinkSerial(),
 * getLastError()) copy the text and its zero byte when they fit. When the
 * capacity is not larger than the text, they write exactly `capacity`
 * characters and NO zero byte. They return the number of bytes written, the
 * zero byte included: "KAVLO" into a 16-byte buffer returns 6. The text fit
 * when the result is at least 1 and the byte at `result - 1` is zero; else
 * call again with a larger buffer. 256 bytes hold the texts an instrument
 * sends and every end text. A null buffer or a capacity of 0 or less writes
 * nothing and returns 0. (A .NET `StringBuilder` is not terminated by the
 * library when the text was cut: pass a `byte[]` and decode the bytes before
 * the zero.)
 *
 * initUsbSerial() reports the length of the device description WITHOUT its
 * zero byte ("KAVLO" gives 5), and writes the zero byte only when there is
 * room for it. 256 bytes hold every description.
 *
 * getKavloData() copies the whole data buffer or nothing: ask
 * getKavDataLength() first and pass at least that many bytes.
 *
 * @section encodings Encodings
 * The link texts (name, version, serial) are the bytes the instrument sent,
 * unconverted; instruments send ASCII there. The export buffer handed out
 * after a download and the import buffer taken for an upload carry their
 * names in the instrument's code page, Windows-1250 (one byte a character,
 * each text ended by a zero byte); numbers in them are little-endian and
 * measured values and limits IEEE 754 single floats. The directory given to
 * enableLogs() is a path in the platform's narrow encoding (the ANSI code page
 * on Windows, bytes on Linux).
 *
 * @section threads Thread safety
 * The library runs its own threads: a receive thread from the first
 * successful initUsbSerial() on, and a download and an upload thread that run
 * the transfers. The host's calls fall in three groups:
 * - Any thread, any time, also while a transfer runs: isInitialized(),
 *   isFromTransfer(), isToTransfer(), getTransferVal(), getLastError(),
 *   isAbort(), setAbort(), isNewMode(), getKavloVersion(), getLastPage(),
 *   getLinkName(), getLinkVersion(), getLinkSerial(), getKavDataLength(),
 *   getTransferDataLength(), getKavloData(), setKavloData() (which refuses
 *   while a transfer is requested or running), and the two transfer starts
 *   (of two starts that race, exactly one wins).
 * - Commands: sendLink(), sendNewLink(), sendSwitchModeNew(),
 *   sendSwitchModeOld() and sendNewDbStatus() are synchronous exchanges with
 *   the instrument. Only one may be outstanding: call them from one thread
 *   at a time, and never while a transfer is requested or running. A frame
 *   the instrument sends while no command waits (a progress report nobody
 *   asked for, an answer after its command gave up) is dropped by the next
 *   command's send, and by resetLibrary() and initUsbSerial(): it never
 *   answers a later command. One that arrives while a command waits ends
 *   that wait: the command then fails as if unanswered.
 * - The idle library: enableLogs(), initUsbSerial(), checkUsbFunction(),
 *   setOldMode() and resetLibrary(), from one thread, while no command runs.
 *   initUsbSerial() and resetLibrary() may also be called while a transfer
 *   runs: they end it as an abort does before they close the port.
 * A transfer is "requested or running" from the start that returned 1 until
 * isFromTransfer() or isToTransfer() reads 0 again. A new-generation
 * transfer's last step, the switch back to the old mode, may still be under
 * way then: the commands, setOldMode(), the transfer starts,
 * initUsbSerial() and resetLibrary() wait for it (at most about 3.5 s, 6.5 s
 * after an aborted upload), so a host may go on as soon as the flag reads 0.
 *
 * @section nodevice Without a device
 * No function needs an instrument to be safe to call. Before a successful
 * initUsbSerial(), after resetLibrary() and after the link was lost, the
 * commands fail (most of them only after their time-out), the transfer
 * starts return 0, and the getters return what they held last (empty texts
 * and zeros after load).
 *
 * @section data Exported data
 * Beside the functions the library exports seven data symbols. They are
 * there for hosts that look at them; the functions say everything a host
 * needs. On Windows they are declared at the end of this header; define
 * TESSAVO_NO_DATA_SYMBOLS before including it to leave the declarations out
 * (their names, such as `output`, may clash with a host's own). On Linux the
 * header does not declare them: an executable that names a shared library's
 * variable reads a copy of it made at load time, not the library's. Read
 * them there through the library's handle:
 * @code
 *   void* lib = dlopen("libTessavo.Communication.so.0", RTLD_LAZY);
 *   const volatile unsigned char* pocatek = dlsym(lib, "pocatek");
 * @endcode
 * A host's own globals of these names stay its own on either system: the
 * library never uses them.
 */
#ifndef TESSAVO_COMMUNICATION_H
#define TESSAVO_COMMUNICATION_H

/*
 * The version of the library this header belongs to. The major version is
 * the one of the soname (libTessavo.Communication.so.0). The build takes the
 * project's version from these lines.
 */
#define TESSAVO_VERSION_MAJOR 0
#define TESSAVO_VERSION_MINOR 3
#define TESSAVO_VERSION_PATCH 0
#define TESSAVO_VERSION_STRING "0.3.0"

/*
 * TESSAVO_EXPORT marks the functions: exported while the library is built,
 * imported from the DLL by a Windows host, nothing for a static link
 * (TESSAVO_STATIC). TESSAVO_DATA marks the data symbols the same way.
 */
#if defined(TESSAVO_STATIC)
#define TESSAVO_EXPORT
#define TESSAVO_DATA extern
#elif defined(_WIN32)
#if defined(TESSAVO_BUILDING_LIBRARY)
#define TESSAVO_EXPORT __declspec(dllexport)
#define TESSAVO_DATA extern __declspec(dllexport)
#else
#define TESSAVO_EXPORT __declspec(dllimport)
#define TESSAVO_DATA extern __declspec(dllimport)
#endif
#else
#define TESSAVO_EXPORT __attribute__((visibility("default")))
#define TESSAVO_DATA extern __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Port and identification ------------------------------------------- */

/**
 * @brief Whether the port is open and configured.
 * @return 1 after a successful initUsbSerial(), 0 before it, after
 *         resetLibrary() and after the link was lost (a driver I/O error).
 * @par Thread: any.
 */
TESSAVO_EXPORT int isInitialized(void);

/**
 * @brief Asks the driver whether the open device still answers (its modem
 * status).
 * @return 1 when the driver answers, 0 when it does not or no device is open.
 * @par Thread: the idle library.
 */
TESSAVO_EXPORT int checkUsbFunction(void);

/**
 * @brief Closes an open device, finds the first device, opens it at 57600
 * baud, 8N1, no flow control, and starts the receive thread.
 *
 * A second call keeps the running receive thread and registers it on the
 * newly opened handle; when it returns 1 the thread is running and
 * registered, so replies are seen at once. The generation flags are cleared:
 * identify again afterwards. A transfer still running ends first as an abort
 * ends it, and a closing switch back to the old mode that is still under way
 * (the end of a new-generation transfer) completes first (see
 * resetLibrary()).
 *
 * @param name       receives the device's description ("KAVLO USB ..."),
 *                   at most `capacity` bytes: the zero byte only when the
 *                   description is shorter than `capacity`. May be null.
 * @param capacity   size of `name` in bytes; 256 always holds the whole
 *                   description and its zero byte.
 * @param nameLength receives the number of characters written, NOT counting
 *                   the zero byte; 0 when no device was found. May be null.
 * @return 1 when the device is open and the receive thread runs, else 0
 *         (also when the driver refuses to notify the thread of this handle).
 * @par Thread: the idle library, or while a transfer runs (it ends first).
 * @par Without a device: returns 0 and sets `*nameLength` to 0; `name` is
 *      left as it was. When the driver itself cannot be loaded or opened the
 *      log (if on) says why in one line.
 */
TESSAVO_EXPORT int initUsbSerial(char* name, int capacity, int* nameLength);

/**
 * @brief The old identification: every instrument answers it.
 *
 * Fills the link texts and getKavloVersion(). After it, transfers use the
 * old page protocol, also with a new-generation instrument.
 *
 * @return 1 when the instrument answered within 3 s, else 0.
 * @par Thread: command.
 * @par Without a device: returns 0 at once.
 */
TESSAVO_EXPORT int sendLink(void);

/**
 * @brief The new identification: only the new firmware generation answers it.
 *
 * Fills the link texts, getKavloVersion() and the maximum packet size. After
 * it, transfers use the new database protocol. Its result is the generation:
 * 1 means the new one, 0 (after a 3 s wait) means try sendLink().
 * isNewMode() does not tell the generation; it reads 0 after this call.
 *
 * @return 1 when the instrument answered within 3 s, else 0.
 * @par Thread: command.
 * @par Without a device: returns 0 after its full 3 s wait.
 */
TESSAVO_EXPORT int sendNewLink(void);

/**
 * @brief Switches a new-generation instrument, and the port, to the new mode
 * (115200 baud, two-byte length fields). The transfers do this themselves;
 * hosts rarely need it.
 * @return 1 when the instrument acknowledged within 10 s (isNewMode() then
 *         reads 1), else 0.
 * @par Thread: command.
 * @par Without a device: returns 0 after its full 10 s wait.
 */
TESSAVO_EXPORT int sendSwitchModeNew(void);

/**
 * @brief Switches the instrument back to the old mode. Whatever the answer,
 * the port goes back to 57600 baud and isNewMode() reads 0 afterwards.
 * @return 1 when the instrument acknowledged within 3 s, else 0.
 * @par Thread: command.
 * @par Without a device: returns 0 after its full 3 s wait.
 */
TESSAVO_EXPORT int sendSwitchModeOld(void);

/**
 * @brief Asks a new-generation instrument how full its database is.
 * @return the free memory of the database in percent (100: empty), or -1
 *         when no status answer came within 10 s.
 * @par Thread: command.
 * @par Without a device: returns -1 after its full 10 s wait.
 */
TESSAVO_EXPORT int sendNewDbStatus(void);

/**
 * @brief Copies the instrument's name from the last identification answer.
 * @param buffer   receives the text by the rule of the text getters (see
 *                 Buffers): the zero byte only when it fits.
 * @param capacity size of `buffer` in bytes.
 * @return the number of bytes written, the zero byte included; 0 for a null
 *         buffer or a capacity of 0 or less.
 * @par Thread: any.
 * @par Without a device: copies the last answer's name ("" before the first
 *      identification, which writes one zero byte and returns 1).
 */
TESSAVO_EXPORT int getLinkName(char* buffer, int capacity);

/**
 * @brief Copies the instrument's firmware version text ("V1.6" from the old
 * identification, "2.1" from the new one). Same rules as getLinkName().
 */
TESSAVO_EXPORT int getLinkVersion(char* buffer, int capacity);

/**
 * @brief Copies the instrument's serial number text ("Unknown" when the
 * answer had none). Same rules as getLinkName().
 */
TESSAVO_EXPORT int getLinkSerial(char* buffer, int capacity);

/**
 * @brief The firmware version as a number: its whole part times ten.
 * "V1.6" gives 10 and "2.1" gives 20 (not 16 or 21); a version that does not
 * begin with a number gives 0.
 * @return the value from the last identification answer, 0 before any.
 * @par Thread: any.
 */
TESSAVO_EXPORT int getKavloVersion(void);

/**
 * @brief The position value of the last exchange: the block number of the
 * instrument's last progress report, the page being written during an
 * old-generation upload, the index of the last byte written during a
 * new-generation upload, the database status after sendNewDbStatus(). For
 * diagnostics; getTransferVal() is the progress. 0 at the start of each
 * transfer.
 * @par Thread: any.
 */
TESSAVO_EXPORT int getLastPage(void);

/**
 * @brief Whether the library is switched into the new mode right now (the
 * middle of a new-generation transfer, or after sendSwitchModeNew()).
 *
 * It is NOT the generation: it reads 0 after a successful sendNewLink(), and
 * 0 again after every new-generation transfer that switched back. It stays 1
 * only when a transfer ended without switching back ("ERR: USB not
 * initialized error": the link was lost); setOldMode() then clears it.
 * @return 1 or 0.
 * @par Thread: any.
 */
TESSAVO_EXPORT int isNewMode(void);

/**
 * @brief Clears the library's new-mode flag and nothing else: no frame is
 * sent and the baud rate stays. For a host that knows the instrument is back
 * in the old mode. Waits for a closing switch under way.
 * @par Thread: the idle library.
 */
TESSAVO_EXPORT void setOldMode(void);

/* ---- Transfers ----------------------------------------------------------- */

/**
 * @brief The progress of the running transfer, in percent.
 *
 * The value never goes down during a transfer and starts at 1. It is an
 * estimate, not a completion signal: the end is when isFromTransfer() or
 * isToTransfer() drops to 0.
 * - Old-generation download: follows the instrument's progress reports; it
 *   can stay at 1 for the whole download when the instrument sends none.
 * - Old-generation upload: the page being written out of 8192, so it ends
 *   below 100.
 * - New-generation download: the bytes received against the size the
 *   database status promises; it usually ends below 100.
 * - New-generation upload: the bytes written; it ends below 100.
 * - While the instrument prepares for a new-generation upload (this can take
 *   minutes) 1000 is added: 1001 and above mean "preparing".
 * @return 1 to 100, plus 1000 while preparing; between transfers the last
 *         transfer's value.
 * @par Thread: any.
 */
TESSAVO_EXPORT int getTransferVal(void);

/**
 * @brief Starts a download of the instrument's database on the library's
 * download thread.
 *
 * The data buffer is replaced by an empty one of 2,100,000 bytes, so
 * getKavDataLength() reads 2,100,000 until the download ends. Afterwards it
 * holds the export buffer (old generation: decoded by the library; new
 * generation: the instrument's bytes unchanged). After the end text
 * "ERR: Conversion v1.6 error." it holds what the decoder could build of an
 * image it reported faults in: all that was read (empty when the
 * identification gave no name or serial number). A download ends by
 * itself when the buffer is full ("ERR: Data buffer overflow") and when the
 * instrument answers without progress (the same block again, progress
 * reports or data frames without data alone) for as long as a silent
 * instrument is given, with the silent case's end text ("ERR: Get PAGE
 * timeout", "ERR: Resend DATA timeout"). An old-generation instrument's
 * progress reports count as progress while each is higher than the ones
 * before since the last new block; reports alone keep a download going for
 * at most 10 minutes without a new block.
 * @return 1 when the download was requested, however soon it has ended
 *         since (isFromTransfer() may read 0 already). 0 when the port is
 *         not open, when no identification was answered since the library
 *         was loaded,
 *         when a download or an upload is requested or running, or when
 *         another start won a race with this one.
 * @par Thread: any (see Thread safety).
 * @par Without a device: returns 0.
 */
TESSAVO_EXPORT int startTransferFromKavlo(void);

/**
 * @brief Whether a download is requested or running.
 * @return 1 from a successful startTransferFromKavlo() until the download's
 *         end text is set, else 0. After it drops, read getLastError().
 * @par Thread: any.
 */
TESSAVO_EXPORT int isFromTransfer(void);

/**
 * @brief Whether an abort has been requested: 1 from setAbort() until the
 * new generation's abort command answered it or the next transfer starts.
 * @par Thread: any.
 */
TESSAVO_EXPORT int isAbort(void);

/**
 * @brief Asks the running transfer to stop. The transfer looks at the request
 * between any two of its exchanges, also between the repeated sends of an
 * upload's end of data (within the time-out of the exchange under way, at
 * most 10 s, or a preparation's 2 s wait), and ends with "OK - Transfer
 * ABORTED" or "OK - Transfer ABORT requested" ("... requested." with a final
 * dot for a download). A new-generation upload aborted after its end of data
 * went out may have been stored by the instrument all the same (only the
 * answer is missing): upload again to be sure. A request made while no
 * transfer runs does not end the next transfer.
 * @par Thread: any.
 */
TESSAVO_EXPORT void setAbort(void);

/**
 * @brief Copies the end text of the last transfer (see Results; the table
 * of end texts is in the host guide). Same buffer rules as getLinkName().
 * @par Thread: any; read it after the transfer's flag has dropped.
 * @par Without a device: the last end text ("" after load).
 */
TESSAVO_EXPORT int getLastError(char* buffer, int capacity);

/**
 * @brief The number of valid bytes in the data buffer.
 * @return after a download, the size of the export buffer (2,100,000 after
 *         "OK - Empty DB": the buffer then holds only zero bytes); during a
 *         download 2,100,000; after setKavloData() its size, which an
 *         upload of either generation keeps (only a download's own
 *         end-of-data answer changes the length, never past what the
 *         buffer holds); 0 after load. It never reads -1: a download start
 *         or the decoder replaces the old value with the new one at once.
 * @par Thread: any.
 */
TESSAVO_EXPORT int getKavDataLength(void);

/**
 * @brief The same value as getKavDataLength(), at all times.
 * @par Thread: any.
 */
TESSAVO_EXPORT int getTransferDataLength(void);

/**
 * @brief Copies the data buffer out, whole.
 * @param buffer   receives getKavDataLength() bytes.
 * @param capacity size of `buffer`; at least getKavDataLength().
 * @return the number of bytes copied, or -1 (nothing copied) when `capacity`
 *         is smaller than the data.
 * @par Thread: any. During a download it copies a consistent snapshot of the
 *      2,100,000-byte buffer (the bytes received so far, then zeros), which
 *      only means something after the end.
 * @par Without a device: copies whatever the buffer holds (nothing after
 *      load: returns 0).
 */
TESSAVO_EXPORT int getKavloData(unsigned char* buffer, int capacity);

/**
 * @brief Takes a copy of the import buffer for the next upload (the export
 * buffer's layout, texts in Windows-1250). The library reads `data` only
 * during the call.
 * @param data the import buffer; may be null when `size` is 0.
 * @param size its size in bytes.
 * @return `size`, or -1 when the copy could not be made or when a transfer
 *         is requested or running (refused with one log line; the buffer
 *         stays as it was).
 * @par Thread: any.
 */
TESSAVO_EXPORT int setKavloData(const unsigned char* data, int size);

/**
 * @brief Starts an upload of the buffer given to setKavloData().
 *
 * Old generation: the library first encodes the buffer into the
 * instrument's memory image, on the calling thread, and the upload writes
 * that image in place of the instrument's database. The encoder repairs
 * what it can and refuses nothing for what it leaves out: a lossy buffer
 * (customers, places or equipment the image cannot hold, a check entry in a
 * non-zero state that swallows what follows it; an export buffer uploaded
 * as it was downloaded is one) still returns 1 and ends "OK", and the
 * instrument then holds only what the image holds; a buffer without a
 * customer section (no byte 0x01) writes no block at all and ends "OK" with
 * the instrument's database unchanged. The result is 0 only when the
 * encoder gives up altogether (the buffer needs more records than an image
 * holds, or nests too deep); the log holds the reason. Check a buffer
 * first with tsv_check_import() (tessavo/session.h), which runs the same
 * encoder and says what the instrument would keep; the bindings refuse a
 * buffer that fails it unless forced. New generation: the bytes go to
 * the instrument unchanged; an instrument whose identification named no
 * packet size is refused with "ERR: Instrument reported no packet size,
 * upload refused.". A new-generation upload ends "OK" only when the
 * instrument confirmed the end of the data, which stores it; an end of data
 * still unconfirmed after six sends ends "ERR: End DATA timeout" (the
 * instrument is switched back; it may not have stored the data: upload
 * again). A data frame carries no offset, so one sent twice would be stored
 * twice: a data frame whose answer is missing, garbled or late, or whose
 * wait another frame ended, is never sent again. The upload starts over
 * from the write preparation instead, which starts the instrument's copy
 * afresh, at most five times ("ERR: Write DATA timeout" then). "OK" thus
 * follows an attempt in which every data frame went out once and was
 * confirmed. Each new start costs the preparation (the instrument's own
 * time, up to minutes) and the frames sent so far again.
 * @return 1 when this call requested the upload (however soon it has
 *         ended since: isToTransfer() may read 0 already), and also when an
 *         upload is already requested or running: that call changes nothing and the
 *         running upload goes on (of two racing upload starts, one starts
 *         the upload). 0 when the port is not open, when no identification
 *         was answered, when a download is requested or running (or a
 *         download start won a race with this one), or when the encoder
 *         gave up (not for a lossy buffer: see above).
 * @par Thread: any (see Thread safety).
 * @par Without a device: returns 0.
 */
TESSAVO_EXPORT int startTransferToKavlo(void);

/**
 * @brief Whether an upload is requested or running.
 * @return 1 from a successful startTransferToKavlo() until the upload's end
 *         text is set, else 0. After it drops, read getLastError().
 * @par Thread: any.
 */
TESSAVO_EXPORT int isToTransfer(void);

/* ---- Library --------------------------------------------------------------- */

/**
 * @brief Turns the diagnostic log on in the directory `dir`: the file
 * "comunication.log" there, the previous one renamed to
 * "comunication.log.bak". A directory that does not exist turns the log off.
 * The library's threads keep the setting they were started with.
 * @param dir an existing directory; null or "" turns the log off.
 * @par Thread: the idle library.
 */
TESSAVO_EXPORT void enableLogs(const char* dir);

/**
 * @brief Closes the device (after a running transfer and a running closing
 * switch back to the old mode have ended). The receive thread stays for the
 * next initUsbSerial().
 *
 * A transfer that is requested or running when resetLibrary() or
 * initUsbSerial() is called, or when the library is unloaded (also by the
 * process's exit on Linux), ends first as setAbort() ends it: a
 * new-generation transfer sends the abort command and switches the
 * instrument back to the old mode, and its end text is that of an abort
 * ("OK - Transfer ABORT requested." for a download, "OK - Transfer ABORT
 * requested" for an upload; "OK - Transfer ABORTED" for an old-generation
 * transfer). With an instrument that answers this takes about a second
 * plus the switch back; one that has gone silent is waited for only as long
 * as the transfer's own time-outs allow.
 *
 * A new-generation transfer ends by switching the instrument back to the old
 * mode after its end text is set, when isFromTransfer() or isToTransfer()
 * already reads 0. resetLibrary(), initUsbSerial(), the commands and
 * unloading the library wait for that switch: at most about 3.5 s, 6.5 s
 * after an aborted upload.
 *
 * Unloading the library ends every thread it and its driver started before
 * the unload returns, and leaves nothing allocated behind; a D2XX library it
 * loaded stays loaded (its own threads may still run in it).
 * On Windows call resetLibrary() before the process exits: at process exit
 * the system ends the library's threads before the library is unloaded, and
 * a transfer or switch cut short leaves the instrument in the new mode.
 * @par Thread: the idle library, or while a transfer runs.
 * @par Without a device: only marks the library as not initialised.
 */
TESSAVO_EXPORT void resetLibrary(void);

/* ---- Exported data ---------------------------------------------------------- */

/* Windows, and a static link, only: see "Exported data" above for Linux. */
#if (defined(_WIN32) || defined(TESSAVO_STATIC)) && !defined(TESSAVO_NO_DATA_SYMBOLS) && \
    !defined(TESSAVO_BUILDING_LIBRARY)

/**
 * @brief The library's instance. Its layout is the library's own and changes
 * between builds: a host may take its address, never read a field.
 */
TESSAVO_DATA struct TessavoInstance ftdi;

/** @brief 1 while the receive thread waits for the first byte of a frame. */
TESSAVO_DATA const volatile unsigned char pocatek;

/** @brief Bytes of the frame the receive thread is collecting. */
TESSAVO_DATA const volatile int wIndex;

/**
 * @brief The library's "WriteEvent" event: a Win32 HANDLE on Windows, the
 * library's own event object elsewhere. It is never signalled; do not wait
 * on it or close it.
 */
TESSAVO_DATA void* const ghWriteEvent;

/** @brief 1 when the download thread was started with the log on. */
TESSAVO_DATA const volatile unsigned char writeLg;

/** @brief 1 when the upload thread was started with the log on. */
TESSAVO_DATA const volatile unsigned char writeLog;

/** @brief Exported and never used; reads 0. */
TESSAVO_DATA const volatile int output;

#endif

#ifdef __cplusplus
}
#endif

#endif /* TESSAVO_COMMUNICATION_H */
