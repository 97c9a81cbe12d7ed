// C# binding of Tessavo.Communication, the Kavlo instrument's library: the
// P/Invoke declarations of its 29 functions (NativeMethods) and of its tsv_
// functions (SessionMethods), the import check (ImportCheck) and a small
// managed class on top (Instrument). Session.cs adds sessions (several
// instruments at once, Task-based); compile it with this file.
//
// One source for .NET on Windows and Mono on Linux. The library is named
// with its extension, "Tessavo.Communication.dll": Windows would take
// ".Communication" for the extension of "Tessavo.Communication". Mono on
// Linux drops the ".dll" and tries libTessavo.Communication.so; where only
// the runtime's soname is installed, TessavoCommunication.dll.config (beside
// the compiled binding) maps the name to libTessavo.Communication.so.0.
// Build the binding under another name than Tessavo.Communication.dll (for
// example TessavoCommunication.dll), so that it does not stand in the place
// of the native library.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tessavo.Communication
{
    /// <summary>The library's exported functions as they are; see
    /// tessavo/communication.h for each one's contract. Text getters write no
    /// zero byte when the text does not fit: pass a byte[], not a StringBuilder.</summary>
    public static class NativeMethods
    {
        public const string Library = "Tessavo.Communication.dll";

        // Port and identification
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int isInitialized();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int checkUsbFunction();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int initUsbSerial([Out] byte[] name, int capacity, out int nameLength);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int sendLink();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int sendNewLink();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int sendSwitchModeNew();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int sendSwitchModeOld();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int sendNewDbStatus();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getLinkName([Out] byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getLinkVersion([Out] byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getLinkSerial([Out] byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getKavloVersion();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getLastPage();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int isNewMode();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void setOldMode();

        // Transfers
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getTransferVal();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int startTransferFromKavlo();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int isFromTransfer();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int isAbort();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void setAbort();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getLastError([Out] byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getKavDataLength();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getTransferDataLength();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int getKavloData([Out] byte[] buffer, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int setKavloData([In] byte[] data, int size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int startTransferToKavlo();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int isToTransfer();

        // Library
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void enableLogs([MarshalAs(UnmanagedType.LPStr)] string dir);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void resetLibrary();
    }

    /// <summary>tsv_import_check of tessavo/session.h, field for field.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ImportCheckResult
    {
        public UIntPtr Size;
        public int Verdict, Refused, Forcible, Empty, Customers, Places, Equipment;
        public int LostCustomers, LostPlaces, LostEquipment, SwallowingChecks, UnfinishedEntry, ChangedNames, Warnings;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = SessionMethods.ImportTextSize)]
        public byte[] Text;
    }

    /// <summary>The library's tsv_ functions (tessavo/session.h) as they are.</summary>
    public static class SessionMethods
    {
        public const int GenerationOld = 1, GenerationNew = 2;
        public const int ImportTextSize = 2048;

        [DllImport(NativeMethods.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int tsv_check_import(int generation, [In] byte[] data, UIntPtr size,
                                                  ref ImportCheckResult result);
    }

    /// <summary>tsv_status of tessavo/session.h (Session.cs): 0 and above orderly, below 0 failures.</summary>
    public enum SessionStatus
    {
        Ok = 0, Empty = 1, Cancelled = 2,
        InvalidArgument = -1, NotFound = -2, Busy = -3, NoDevice = -4, Timeout = -5, Instrument = -6,
        NotIdentified = -7, WrongThread = -8, Closed = -9, IO = -10, NoMemory = -11, BufferTooSmall = -12,
        InvalidBuffer = -13,
    }

    /// <summary>What the instrument would keep of an import buffer.</summary>
    public enum ImportVerdict
    {
        /// <summary>The instrument keeps what the buffer holds.</summary>
        Clean,
        /// <summary>Old generation: customers, places, equipment or entries would be lost, or the encoder repairs the buffer.</summary>
        Lossy,
        /// <summary>The instrument's database would be left empty.</summary>
        Empties,
        /// <summary>Old generation: no customer section; nothing would be written.</summary>
        Nothing,
        /// <summary>New generation: the bytes do not read as a database.</summary>
        Unreadable,
        /// <summary>Old generation: the encoder gives up; no upload can start.</summary>
        Unencodable,
    }

    /// <summary>The library's import check (tsv_check_import): the one the tool
    /// and Instrument.Upload run before an upload, so they always agree.</summary>
    public sealed class ImportCheck
    {
        public Generation Generation { get; private set; }
        public ImportVerdict Verdict { get; private set; }
        /// <summary>True when Upload refuses the buffer unless forced.</summary>
        public bool Refused { get; private set; }
        /// <summary>False when no upload of it can start (Unencodable).</summary>
        public bool Forcible { get; private set; }
        /// <summary>True when the upload would leave no customer on the instrument.</summary>
        public bool Empty { get; private set; }
        public int Customers { get; private set; }
        public int Places { get; private set; }
        public int Equipment { get; private set; }
        public int LostCustomers { get; private set; }
        public int LostPlaces { get; private set; }
        public int LostEquipment { get; private set; }
        /// <summary>Old generation: check entries in a non-zero state, which swallow what follows them.</summary>
        public int SwallowingChecks { get; private set; }
        public bool UnfinishedEntry { get; private set; }
        /// <summary>Old generation: names the image keeps cut or with other letters (not refused).</summary>
        public int ChangedNames { get; private set; }
        /// <summary>The verdict's line, then the warnings, one a line.</summary>
        public string Text { get; private set; }
        /// <summary>The verdict's line.</summary>
        public string Reason { get { return Text.Split('\n')[0]; } }

        /// <summary>Checks what an upload of `data` would leave on an instrument of
        /// `generation`; nothing is sent.</summary>
        public static ImportCheck Run(byte[] data, Generation generation)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            var r = new ImportCheckResult { Text = new byte[SessionMethods.ImportTextSize] };
            r.Size = new UIntPtr((uint)Marshal.SizeOf(typeof(ImportCheckResult)));
            int status = SessionMethods.tsv_check_import(
                generation == Generation.Old ? SessionMethods.GenerationOld : SessionMethods.GenerationNew, data,
                new UIntPtr((uint)data.Length), ref r);
            if (status == -11)
                throw new OutOfMemoryException("the library could not check the buffer");
            if (status != 0)
                throw new ArgumentException("tsv_check_import refused its arguments (" + status + ")");
            int n = Array.IndexOf(r.Text, (byte)0);
            return new ImportCheck {
                Generation = generation, Verdict = (ImportVerdict)r.Verdict, Refused = r.Refused != 0,
                Forcible = r.Forcible != 0, Empty = r.Empty != 0, Customers = r.Customers, Places = r.Places,
                Equipment = r.Equipment, LostCustomers = r.LostCustomers, LostPlaces = r.LostPlaces,
                LostEquipment = r.LostEquipment, SwallowingChecks = r.SwallowingChecks,
                UnfinishedEntry = r.UnfinishedEntry != 0, ChangedNames = r.ChangedNames,
                Text = Instrument.TextEncoding.GetString(r.Text, 0, n < 0 ? r.Text.Length : n).TrimEnd('\n'),
            };
        }
    }

    public enum Generation
    {
        /// <summary>Old firmware: the page protocol.</summary>
        Old,
        /// <summary>New firmware: the database protocol.</summary>
        New,
    }

    public sealed class InstrumentInfo
    {
        public string Name { get; internal set; }
        public string Version { get; internal set; }
        public string Serial { get; internal set; }
        /// <summary>The whole part of the version times ten: "2.1" gives 20.</summary>
        public int VersionNumber { get; internal set; }
        public Generation Generation { get; internal set; }

        public override string ToString()
        {
            return Name + " " + Version + ", serial " + Serial + ", " + Generation + " generation";
        }
    }

    /// <summary>Something the library refused or the instrument did not do.</summary>
    public class TessavoException : Exception
    {
        public TessavoException(string message) : base(message) { }
    }

    /// <summary>No device was found, or it could not be opened.</summary>
    public class NoDeviceException : TessavoException
    {
        public NoDeviceException(string message) : base(message) { }
    }

    /// <summary>A transfer ended without moving the data; EndText is the library's end text.
    /// Data is what the library handed out all the same, or null: a download that ends
    /// "ERR: Conversion v1.6 error." (the decoder reported faults in an old-generation
    /// instrument's database image) carries the export buffer the decoder could build, the
    /// whole of what was read (empty when the identification gave no name or serial number).
    /// It hides Exception.Data, which stays reachable through the base type.</summary>
    public class TransferException : TessavoException
    {
        public string EndText { get; private set; }

        public new byte[] Data { get; private set; }

        public TransferException(string endText) : this(endText, endText) { }

        public TransferException(string endText, string message) : this(endText, message, null) { }

        public TransferException(string endText, string message, byte[] data) : base(message)
        {
            EndText = endText;
            Data = data;
        }

        /// <summary>A Session's transfer: its end status; null from an Instrument.</summary>
        public SessionStatus? Status { get; internal set; }
    }

    /// <summary>The import check refused the buffer before anything was sent;
    /// Check is its result. Upload(data, force: true) uploads it all the same,
    /// unless Check.Forcible is false.</summary>
    public class UploadRefusedException : TessavoException
    {
        public ImportCheck Check { get; private set; }

        public UploadRefusedException(ImportCheck check) : base("upload refused: " + check.Reason)
        {
            Check = check;
        }
    }

    /// <summary>The instrument aborted the transfer (an abort the caller asked for
    /// through its CancellationToken ends in OperationCanceledException).</summary>
    public class TransferAbortedException : TransferException
    {
        public TransferAbortedException(string endText) : base(endText) { }

        public TransferAbortedException(string endText, string message) : base(endText, message) { }
    }

    /// <summary>The instrument on the first device. The library has one instance
    /// per process, so only one Instrument can be open at a time; Dispose closes
    /// the device. Download and Upload block until the transfer ends; progress is
    /// reported on the calling thread, 1 to 100, whenever it changes (an estimate
    /// that may end below 100).</summary>
    public sealed class Instrument : IDisposable
    {
        const int PollMilliseconds = 50;
        static int claimed;
        static Encoding textEncoding = CodePage();

        bool open;

        /// <summary>How link and end texts are decoded: Windows-1250 where the
        /// runtime has it, else Latin-1 (the instruments send ASCII there).</summary>
        public static Encoding TextEncoding
        {
            get { return textEncoding; }
            set { textEncoding = value ?? CodePage(); }
        }

        /// <summary>The USB device's description.</summary>
        public string Description { get; private set; }

        /// <summary>Opens the first device; with logDirectory the library's log is
        /// written there ("comunication.log").</summary>
        public Instrument(string logDirectory = null)
        {
            if (Interlocked.CompareExchange(ref claimed, 1, 0) != 0)
                throw new InvalidOperationException("another Instrument is open: the library serves one at a time");
            try {
                if (logDirectory != null)
                    NativeMethods.enableLogs(logDirectory);
                var name = new byte[256];
                int length;
                if (NativeMethods.initUsbSerial(name, name.Length, out length) == 0)
                    throw new NoDeviceException("no instrument found");
                Description = TextEncoding.GetString(name, 0, Math.Max(0, Math.Min(length, name.Length)));
                open = true;
            } catch {
                Interlocked.Exchange(ref claimed, 0);
                throw;
            }
        }

        public void Dispose()
        {
            if (!open)
                return;
            open = false;
            NativeMethods.resetLibrary();
            Interlocked.Exchange(ref claimed, 0);
        }

        void EnsureOpen()
        {
            if (!open)
                throw new ObjectDisposedException("Instrument");
        }

        /// <summary>Identifies the instrument: the new identification, then the old one.</summary>
        public InstrumentInfo Identify()
        {
            EnsureOpen();
            Generation generation;
            if (NativeMethods.sendNewLink() != 0)
                generation = Generation.New;
            else if (NativeMethods.sendLink() != 0)
                generation = Generation.Old;
            else
                throw new TessavoException("the instrument did not answer the identification");
            return Info = new InstrumentInfo {
                Name = Text(NativeMethods.getLinkName),
                Version = Text(NativeMethods.getLinkVersion),
                Serial = Text(NativeMethods.getLinkSerial),
                VersionNumber = NativeMethods.getKavloVersion(),
                Generation = generation,
            };
        }

        /// <summary>What the last Identify said, or null.</summary>
        public InstrumentInfo Info { get; private set; }

        /// <summary>True while the instrument gets ready for an upload.</summary>
        public bool IsPreparing
        {
            get { return NativeMethods.getTransferVal() > 1000; }
        }

        /// <summary>The end text of the last transfer.</summary>
        public string EndText
        {
            get { return Text(NativeMethods.getLastError); }
        }

        /// <summary>Downloads the database; returns the export buffer (empty for an
        /// empty database).</summary>
        public byte[] Download(IProgress<int> progress = null,
                               CancellationToken cancellation = default(CancellationToken))
        {
            EnsureOpen();
            cancellation.ThrowIfCancellationRequested();
            if (NativeMethods.startTransferFromKavlo() == 0)
                throw new TessavoException("the download could not be started (identify first; no transfer may run)");
            bool aborted;
            string end = Wait(NativeMethods.isFromTransfer, progress, cancellation, out aborted);
            if (end == "OK")
                return DownloadedData(end);
            if (end == "OK - Empty DB")
                return new byte[0];  // the library's buffer then holds only zero bytes
            if (end == DecoderFaults)
                throw new TransferException(end, end + " The decoder reported faults in the database image; the "
                                            + "exception's Data holds what it could read.", DownloadedData(end));
            throw Failure(end, aborted, cancellation);
        }

        /// <summary>The end text of a download whose image the decoder reported faults in;
        /// the library's data buffer holds what the decoder wrote.</summary>
        public const string DecoderFaults = "ERR: Conversion v1.6 error.";

        static byte[] DownloadedData(string end)
        {
            int length = NativeMethods.getKavDataLength();
            var data = new byte[Math.Max(length, 0)];
            if (length < 0 || NativeMethods.getKavloData(data, data.Length) != length)
                throw new TransferException(end, "the downloaded data could not be copied out");
            return data;
        }

        /// <summary>Uploads an import buffer. Returns the end text: "OK", or
        /// "OK - Switch to OLD mode err... " when the data is in but the instrument
        /// did not confirm the switch back.
        ///
        /// The library's import check runs first, for the generation Identify
        /// found: a buffer the instrument would not keep as it stands throws
        /// UploadRefusedException with the check's result, and nothing is sent.
        /// An old-generation instrument keeps only what the library's encoder
        /// makes of the buffer: a download uploaded as it is loses most of its
        /// equipment there, so build uploads with ImportBuffer.Write. force: true
        /// uploads a refused buffer all the same (not one the encoder cannot
        /// encode at all).</summary>
        public string Upload(byte[] data, IProgress<int> progress = null,
                             CancellationToken cancellation = default(CancellationToken), bool force = false)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            EnsureOpen();
            cancellation.ThrowIfCancellationRequested();
            if (Info == null)
                throw new TessavoException("identify first: the upload's check depends on the generation");
            ImportCheck check = ImportCheck.Run(data, Info.Generation);
            if (check.Refused && (!force || !check.Forcible))
                throw new UploadRefusedException(check);
            if (NativeMethods.setKavloData(data, data.Length) != data.Length)
                throw new TessavoException("the library did not take the import buffer");
            string before = EndText;
            if (NativeMethods.startTransferToKavlo() == 0) {
                string reason = EndText;
                if (reason != before)
                    throw new TransferException(reason);
                throw new TessavoException("the upload could not be started (identify first; no transfer may run; "
                                           + "old generation: the buffer could not be encoded, see the log)");
            }
            bool aborted;
            string end = Wait(NativeMethods.isToTransfer, progress, cancellation, out aborted);
            if (end == "OK" || end == "OK - Switch to OLD mode err... ")
                return end;
            throw Failure(end, aborted, cancellation);
        }

        static bool IsAbortText(string end)
        {
            return end.StartsWith("OK - Transfer ABORT", StringComparison.Ordinal);
        }

        static Exception Failure(string end, bool abortSent, CancellationToken cancellation)
        {
            if (IsAbortText(end)) {
                if (abortSent)
                    return new OperationCanceledException(end, cancellation);
                return new TransferAbortedException(end);
            }
            return new TransferException(end);
        }

        string Wait(Func<int> running, IProgress<int> progress, CancellationToken cancellation, out bool abortSent)
        {
            abortSent = false;
            int shown = -1;
            try {
                while (running() != 0) {
                    if (cancellation.IsCancellationRequested && !abortSent) {
                        NativeMethods.setAbort();
                        abortSent = true;
                    }
                    int value = NativeMethods.getTransferVal();
                    int percent = value > 1000 ? value - 1000 : value;
                    if (progress != null && percent != shown) {
                        shown = percent;
                        progress.Report(percent);
                    }
                    if (abortSent)
                        Thread.Sleep(PollMilliseconds);
                    else
                        cancellation.WaitHandle.WaitOne(PollMilliseconds);
                }
            } catch {
                // A failing progress handler: the transfer is stopped, not left running.
                NativeMethods.setAbort();
                while (running() != 0)
                    Thread.Sleep(PollMilliseconds);
                throw;
            }
            return EndText;
        }

        /// <summary>A text getter's text. The getter writes no zero byte when the
        /// text does not fit; then it is asked again with a larger buffer.</summary>
        public static string Text(Func<byte[], int, int> getter)
        {
            for (int size = 256; ; size *= 4) {
                var buffer = new byte[size];
                int n = getter(buffer, size);
                if (n > 0 && buffer[n - 1] == 0)
                    return TextEncoding.GetString(buffer, 0, n - 1);
                if (n < size || size >= 1 << 20)
                    return TextEncoding.GetString(buffer, 0, Math.Max(n, 0));
            }
        }

        static Encoding CodePage()
        {
            try {
                return Encoding.GetEncoding(1250);
            } catch (Exception) {
                return Encoding.GetEncoding(28591);
            }
        }
    }
}
