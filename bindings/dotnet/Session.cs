// Sessions (tessavo/session.h) for C#: several instruments in one process,
// each opened by URL, with Task-based transfers.
//
// Every Session of the process belongs to one library context, made on first
// use and freed when the process exits (AppDomain.ProcessExit): the context
// decides which ports are held (a second Session on a held port is refused
// with SessionStatus.Busy, ListPorts marks it held). The library's callback
// thread only records what happened and hands it on: tasks complete with
// their continuations run asynchronously, progress and events are posted to
// the SynchronizationContext that was current where the transfer started
// (events: where the Session was made), or to the thread pool where there
// was none. No host code runs on the library's thread.
//
// An open Session is held in a static table until Dispose (or the process's
// exit), and the callbacks are static delegates: nothing the library can
// call is ever collected. So is a port watch (Session.WatchPorts).
//
// Port events and a Session's link events (Lost, Reattached) keep their
// order: each watch and each Session hands its events on one after the
// other, never two at once, and none after Dispose has returned.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Tessavo.Communication
{
    /// <summary>A session function failed; Status says how.</summary>
    public class SessionException : TessavoException
    {
        public SessionStatus Status { get; private set; }

        public SessionException(string what, SessionStatus status)
            : base(what + ": " + SessionNative.StatusText(status))
        {
            Status = status;
        }
    }

    /// <summary>One port the drivers see, or one a Session holds; Url opens it.</summary>
    public sealed class PortInfo
    {
        public string Url { get; internal set; }
        public string Serial { get; internal set; }
        public string Description { get; internal set; }
        /// <summary>The USB location (D2XX), or null.</summary>
        public ulong? Location { get; internal set; }
        public string TtyPath { get; internal set; }
        /// <summary>A Session of this process holds it.</summary>
        public bool Held { get; internal set; }

        public override string ToString() { return Url; }
    }

    /// <summary>What a port watch reports.</summary>
    public enum PortEvent { Arrived = 1, Removed = 2 }

    /// <summary>A Session's link: Open until the library reports it Lost; a
    /// Session opened with reattach becomes Reattached when it has found its
    /// instrument again (and may be Lost again later).</summary>
    public enum LinkState { Open = 0, Lost = 1, Reattached = 2 }

    /// <summary>Runs actions one after the other, in the order they were
    /// posted, on a SynchronizationContext or the thread pool; none starts
    /// after Close has returned (one under way on another thread has
    /// returned; Close from inside an action does not wait for itself).</summary>
    sealed class SerialPoster
    {
        readonly SynchronizationContext where;
        readonly Queue<Action> queued = new Queue<Action>();
        readonly object run = new object();  // held while an action runs
        bool draining, closed;

        public SerialPoster(SynchronizationContext where) { this.where = where; }

        public void Post(Action action)
        {
            lock (queued) {
                if (closed)
                    return;
                queued.Enqueue(action);
                if (draining)
                    return;
                draining = true;
            }
            if (where != null)
                where.Post(_ => Drain(), null);
            else
                ThreadPool.QueueUserWorkItem(_ => Drain());
        }

        void Drain()
        {
            for (;;) {
                Action next;
                lock (queued) {
                    if (queued.Count == 0 || closed) {
                        queued.Clear();
                        draining = false;
                        return;
                    }
                    next = queued.Dequeue();
                }
                lock (run) {
                    bool stop;
                    lock (queued)
                        stop = closed;
                    if (!stop)
                        next();
                }
            }
        }

        public void Close()
        {
            lock (queued)
                closed = true;
            lock (run) { }  // an action under way on another thread has returned
        }
    }

    /// <summary>A port watch from Session.WatchPorts; Dispose ends it. Dispose
    /// may be called from any thread, from the handler too.</summary>
    public sealed class PortWatch : IDisposable
    {
        static readonly Dictionary<long, PortWatch> open = new Dictionary<long, PortWatch>();
        static long lastKey;
        static readonly SessionNative.PortCallback portCallback = OnPort;

        readonly Action<PortEvent, PortInfo> handler;
        readonly SerialPoster poster;
        readonly long key;
        IntPtr context;
        uint id;

        internal PortWatch(IntPtr context, Action<PortEvent, PortInfo> handler, bool enumerate)
        {
            this.handler = handler;
            poster = new SerialPoster(SynchronizationContext.Current);
            lock (open) {
                key = ++lastKey;
                open[key] = this;  // in the table before the library can call back
            }
            int status = SessionNative.tsv_watch_ports(context, portCallback, new IntPtr(key), enumerate ? 1 : 0, out id);
            if (status != 0) {
                lock (open)
                    open.Remove(key);
                throw new SessionException("the ports could not be watched", (SessionStatus)status);
            }
            this.context = context;
        }

        static void OnPort(IntPtr context, IntPtr user, int e, IntPtr port)
        {
            PortWatch w;
            lock (open)
                if (!open.TryGetValue(user.ToInt64(), out w))
                    return;
            if (port == IntPtr.Zero || (e != (int)PortEvent.Arrived && e != (int)PortEvent.Removed))
                return;
            PortInfo info = Session.ReadPort(port);
            w.poster.Post(() => w.handler((PortEvent)e, info));
        }

        public bool IsDisposed
        {
            get { lock (open) return context == IntPtr.Zero; }
        }

        /// <summary>Ends the watch: once it returns, the handler is not called any more.</summary>
        public void Dispose()
        {
            IntPtr c;
            lock (open) {
                c = context;
                context = IntPtr.Zero;
                open.Remove(key);
            }
            if (c == IntPtr.Zero)
                return;
            SessionNative.tsv_unwatch_ports(c, id);
            poster.Close();
        }

        internal static void DisposeAll()
        {
            List<PortWatch> left;
            lock (open)
                left = new List<PortWatch>(open.Values);
            foreach (PortWatch w in left)
                w.Dispose();
        }
    }

    /// <summary>The end of a Session's transfer.</summary>
    public sealed class TransferEndedEventArgs : EventArgs
    {
        public uint Transfer { get; internal set; }
        public SessionStatus Status { get; internal set; }
        public string EndText { get; internal set; }
    }

    /// <summary>The tsv_ functions of the sessions, as they are.</summary>
    public static class SessionNative
    {
        const string L = NativeMethods.Library;
        const CallingConvention C = CallingConvention.Cdecl;

        [UnmanagedFunctionPointer(C)]
        public delegate void ProgressCallback(IntPtr session, IntPtr user, uint transfer, int value);
        [UnmanagedFunctionPointer(C)]
        public delegate void EndCallback(IntPtr session, IntPtr user, uint transfer, int status, IntPtr endText);
        [UnmanagedFunctionPointer(C)]
        public delegate void StateCallback(IntPtr session, IntPtr user, int state);
        [UnmanagedFunctionPointer(C)]
        public delegate void PortCallback(IntPtr context, IntPtr user, int e, IntPtr port);

        [StructLayout(LayoutKind.Sequential)]
        public struct Callbacks
        {
            public UIntPtr Size;
            public IntPtr Progress, End, State;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct Identity
        {
            public UIntPtr Size;
            public int Generation, Version;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] Name;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] LinkVersion;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] Serial;
        }

        [DllImport(L, CallingConvention = C)] public static extern IntPtr tsv_strerror(int status);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_context_new(uint flags, out IntPtr context);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_context_free(IntPtr context);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_list_ports(IntPtr context, out IntPtr ports, out UIntPtr count);
        [DllImport(L, CallingConvention = C)] public static extern void tsv_free_port_list(IntPtr ports);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_watch_ports(IntPtr context, PortCallback callback, IntPtr user, int enumerate,
                                                 out uint id);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_unwatch_ports(IntPtr context, uint id);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_open(IntPtr context, [MarshalAs(UnmanagedType.LPStr)] string url, uint flags,
                                          ref Callbacks callbacks, IntPtr user, out IntPtr session);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_close(IntPtr session);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_set_log_folder(IntPtr session, [MarshalAs(UnmanagedType.LPStr)] string dir);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_identify(IntPtr session, ref Identity identity);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_start_download(IntPtr session, out uint transfer);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_start_upload(IntPtr session, [In] byte[] data, UIntPtr size, uint flags,
                                                  out uint transfer);
        [DllImport(L, CallingConvention = C)] public static extern int tsv_cancel(IntPtr session, uint transfer);
        [DllImport(L, CallingConvention = C)]
        public static extern int tsv_get_data(IntPtr session, [Out] byte[] buffer, UIntPtr capacity, out UIntPtr length);

        public const uint UploadForce = 1;
        public const int StateLost = 1;
        public const int StateReattached = 2;
        public const uint OpenReattach = 1;

        public static string StatusText(SessionStatus status)
        {
            IntPtr text = tsv_strerror((int)status);
            return text == IntPtr.Zero ? status.ToString() : Marshal.PtrToStringAnsi(text);
        }

        /// <summary>A zero-terminated text of the library, decoded as Instrument.TextEncoding.</summary>
        public static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return "";
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0)
                ++n;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Instrument.TextEncoding.GetString(bytes);
        }

        public static string Text(byte[] field, int offset, int capacity)
        {
            int n = Array.IndexOf(field, (byte)0, offset, capacity);
            return Instrument.TextEncoding.GetString(field, offset, (n < 0 ? offset + capacity : n) - offset);
        }
    }

    /// <summary>One instrument, opened by URL ("sim:id=a,gen=old",
    /// "tty:/dev/ttyUSB0", "d2xx:serial=FT12AB", "auto"). Identify first; then
    /// DownloadAsync and UploadAsync run one transfer at a time. A cancelled
    /// token ends the transfer (OperationCanceledException); Cancel() ends it
    /// with TransferAbortedException, Status Cancelled. Dispose may be called
    /// from any thread, from a progress handler or an event too: a transfer
    /// under way ends as a cancel ends it.</summary>
    public sealed class Session : IDisposable
    {
        // ---- the process's context and the open sessions ----------------

        static readonly object table = new object();
        static IntPtr context;
        static readonly Dictionary<long, Session> open = new Dictionary<long, Session>();
        static long lastKey;
        static readonly SessionNative.ProgressCallback progressCallback = OnProgress;
        static readonly SessionNative.EndCallback endCallback = OnEnd;
        static readonly SessionNative.StateCallback stateCallback = OnState;

        static IntPtr Context()  // under table
        {
            if (context == IntPtr.Zero) {
                IntPtr made;
                int status = SessionNative.tsv_context_new(0, out made);
                if (status != 0)
                    throw new SessionException("the library's context could not be made", (SessionStatus)status);
                context = made;
                AppDomain.CurrentDomain.ProcessExit += (sender, e) => Shutdown();
            }
            return context;
        }

        static void Shutdown()
        {
            PortWatch.DisposeAll();
            List<Session> left;
            lock (table)
                left = new List<Session>(open.Values);
            foreach (Session s in left)
                s.Dispose();
            IntPtr c;
            lock (table) {
                c = context;
                context = IntPtr.Zero;
            }
            if (c != IntPtr.Zero)
                SessionNative.tsv_context_free(c);
        }

        static Session Find(IntPtr user)
        {
            Session s;
            lock (table)
                return open.TryGetValue(user.ToInt64(), out s) ? s : null;
        }

        /// <summary>Every port the drivers see, and every port a Session holds.</summary>
        public static IList<PortInfo> ListPorts()
        {
            IntPtr c;
            lock (table)
                c = Context();
            IntPtr ports;
            UIntPtr count;
            int status = SessionNative.tsv_list_ports(c, out ports, out count);
            if (status != 0)
                throw new SessionException("the ports could not be listed", (SessionStatus)status);
            var list = new List<PortInfo>();
            try {
                for (ulong i = 0; i < count.ToUInt64(); ++i)
                    list.Add(ReadPort(Marshal.ReadIntPtr(ports, (int)i * IntPtr.Size)));
            } finally {
                SessionNative.tsv_free_port_list(ports);
            }
            return list;
        }

        /// <summary>Reports each port's arrival and removal to `handler`, the ports
        /// there already first (as Arrived) unless `enumerate` is false, in order,
        /// on the SynchronizationContext where WatchPorts was called (or the
        /// thread pool, one at a time). Each arrival is reported once, and a
        /// removal only after its arrival. Dispose the watch to end it.</summary>
        public static PortWatch WatchPorts(Action<PortEvent, PortInfo> handler, bool enumerate = true)
        {
            if (handler == null)
                throw new ArgumentNullException("handler");
            IntPtr c;
            lock (table)
                c = Context();
            return new PortWatch(c, handler, enumerate);
        }

        /// <summary>A tsv_port_info the library filled.</summary>
        internal static PortInfo ReadPort(IntPtr port)
        {
            // tsv_port_info: size_t, url[320], serial[64], description[64],
            // unsigned long location, int has_location, tty_path[256], int held.
            int p = IntPtr.Size;
            int longSize = Environment.OSVersion.Platform == PlatformID.Win32NT ? 4 : IntPtr.Size;
            int location = (p + 448 + longSize - 1) / longSize * longSize;
            int hasLocation = location + longSize, tty = hasLocation + 4, held = tty + 256;
            var raw = new byte[held + 4];
            Marshal.Copy(port, raw, 0, raw.Length);
            ulong where = longSize == 8 ? BitConverter.ToUInt64(raw, location) : BitConverter.ToUInt32(raw, location);
            return new PortInfo {
                Url = SessionNative.Text(raw, p, 320), Serial = SessionNative.Text(raw, p + 320, 64),
                Description = SessionNative.Text(raw, p + 384, 64),
                Location = BitConverter.ToInt32(raw, hasLocation) != 0 ? where : (ulong?)null,
                TtyPath = SessionNative.Text(raw, tty, 256), Held = BitConverter.ToInt32(raw, held) != 0,
            };
        }

        // ---- one session --------------------------------------------------

        sealed class Transfer
        {
            public uint Number;
            public bool Download;
            public TaskCompletionSource<object> Done =
                new TaskCompletionSource<object>(TaskCreationOptions.RunContinuationsAsynchronously);
            public IProgress<int> Progress;
            public SynchronizationContext Where;
            public CancellationToken Token;
            public CancellationTokenRegistration Registration;
            public int Value;
            public bool ProgressPosted;
            public Exception Error;  // what the progress handler threw
        }

        readonly object calls = new object();   // every use of the handle; Dispose takes it to free the handle
        readonly object state = new object();   // the transfer record
        readonly long key;
        readonly SynchronizationContext events;
        readonly SerialPoster linkEvents;
        IntPtr handle;
        Transfer current;

        public string Url { get; private set; }
        /// <summary>What the last Identify found, or null.</summary>
        public InstrumentInfo Info { get; private set; }
        /// <summary>True while the link is lost: from the library's report until the
        /// Session finds its instrument again (reattach), else until Dispose.</summary>
        public bool IsLost { get { return State == LinkState.Lost; } }
        /// <summary>The link as the library last reported it.</summary>
        public LinkState State { get { return (LinkState)linkState; } }
        volatile int linkState;

        /// <summary>The end of each transfer, on the SynchronizationContext where the Session was made.</summary>
        public event EventHandler<TransferEndedEventArgs> TransferEnded;
        /// <summary>The link is lost, on the SynchronizationContext where the Session was made.</summary>
        public event EventHandler Lost;
        /// <summary>A Session opened with reattach found its instrument again (after
        /// Lost, in that order), on the SynchronizationContext where the Session was made.</summary>
        public event EventHandler Reattached;

        /// <summary>Opens the port `url` names; with logDirectory the session's log is written there.</summary>
        public Session(string url, string logDirectory = null) : this(url, false, logDirectory)
        {
        }

        /// <summary>Opens the port `url` names; with `reattach` the library looks for
        /// the instrument again after a lost link, by its adapter's serial, and
        /// raises Reattached when it has found it.</summary>
        public Session(string url, bool reattach, string logDirectory = null)
        {
            if (url == null)
                throw new ArgumentNullException("url");
            Url = url;
            events = SynchronizationContext.Current;
            linkEvents = new SerialPoster(events);
            IntPtr c;
            lock (table) {
                c = Context();
                key = ++lastKey;
                open[key] = this;  // in the table before the library can call back
            }
            var callbacks = new SessionNative.Callbacks {
                Size = new UIntPtr((uint)Marshal.SizeOf(typeof(SessionNative.Callbacks))),
                Progress = Marshal.GetFunctionPointerForDelegate(progressCallback),
                End = Marshal.GetFunctionPointerForDelegate(endCallback),
                State = Marshal.GetFunctionPointerForDelegate(stateCallback),
            };
            IntPtr made;
            int status = SessionNative.tsv_open(c, url, reattach ? SessionNative.OpenReattach : 0, ref callbacks,
                                                new IntPtr(key), out made);
            if (status != 0 || made == IntPtr.Zero) {
                lock (table)
                    open.Remove(key);
                if (status == (int)SessionStatus.NoDevice)
                    throw new NoDeviceException(url + " could not be opened: no device");
                throw new SessionException(url + " could not be opened", (SessionStatus)status);
            }
            handle = made;
            if (logDirectory != null)
                SessionNative.tsv_set_log_folder(handle, logDirectory);
        }

        public bool IsClosed
        {
            get { lock (calls) return handle == IntPtr.Zero; }
        }

        /// <summary>Ends a transfer under way as a cancel ends it, switches the
        /// instrument back to the old mode and closes the port; twice does nothing.</summary>
        public void Dispose()
        {
            lock (calls) {
                if (handle == IntPtr.Zero)
                    return;
                lock (table)
                    open.Remove(key);
                SessionNative.tsv_close(handle);
                handle = IntPtr.Zero;
            }
            linkEvents.Close();
            // The library calls no end after a close: a transfer still followed ends here.
            Transfer t;
            lock (state)
                t = current;
            if (t != null)
                Finish(t, SessionStatus.Cancelled, "", null);
        }

        IntPtr Handle()  // under calls
        {
            if (handle == IntPtr.Zero)
                throw new ObjectDisposedException("Session", Url + " is closed");
            return handle;
        }

        /// <summary>Identifies the instrument: the new identification, then the old
        /// one. Blocks while the instrument answers (IdentifyAsync does not).</summary>
        public InstrumentInfo Identify()
        {
            var id = new SessionNative.Identity {
                Size = new UIntPtr((uint)Marshal.SizeOf(typeof(SessionNative.Identity))),
                Name = new byte[64], LinkVersion = new byte[64], Serial = new byte[64],
            };
            int status;
            lock (calls)
                status = SessionNative.tsv_identify(Handle(), ref id);
            if (status == (int)SessionStatus.NoDevice)
                throw new NoDeviceException(Url + ": no device");
            if (status != 0)
                throw new SessionException("the identification failed", (SessionStatus)status);
            return Info = new InstrumentInfo {
                Name = SessionNative.Text(id.Name, 0, 64), Version = SessionNative.Text(id.LinkVersion, 0, 64),
                Serial = SessionNative.Text(id.Serial, 0, 64), VersionNumber = id.Version,
                Generation = id.Generation == SessionMethods.GenerationNew ? Generation.New : Generation.Old,
            };
        }

        public Task<InstrumentInfo> IdentifyAsync()
        {
            return Task.Run(() => Identify());
        }

        /// <summary>Asks the running transfer to end; nothing happens when none runs.</summary>
        public void Cancel()
        {
            Transfer t;
            lock (state)
                t = current;
            if (t != null)
                CancelTransfer(t);
        }

        void CancelTransfer(Transfer t)
        {
            lock (calls)
                if (handle != IntPtr.Zero && t.Number != 0)
                    SessionNative.tsv_cancel(handle, t.Number);
        }

        /// <summary>Downloads the database; the export buffer (empty for an empty database).</summary>
        public async Task<byte[]> DownloadAsync(IProgress<int> progress = null,
                                                CancellationToken cancellation = default(CancellationToken))
        {
            Transfer t = Start(null, false, progress, cancellation);
            return (byte[])await t.Done.Task.ConfigureAwait(false);
        }

        /// <summary>Uploads an import buffer as Instrument.Upload does: the import
        /// check first (UploadRefusedException unless force); the end text ("OK", or
        /// "OK - Switch to OLD mode err... ").</summary>
        public async Task<string> UploadAsync(byte[] data, IProgress<int> progress = null,
                                              CancellationToken cancellation = default(CancellationToken),
                                              bool force = false)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            Transfer t = Start((byte[])data.Clone(), force, progress, cancellation);
            return (string)await t.Done.Task.ConfigureAwait(false);
        }

        Transfer Start(byte[] upload, bool force, IProgress<int> progress, CancellationToken cancellation)
        {
            cancellation.ThrowIfCancellationRequested();
            if (upload != null) {
                if (Info == null)
                    throw new TessavoException("identify first: the upload's check depends on the generation");
                ImportCheck check = ImportCheck.Run(upload, Info.Generation);
                if (check.Refused && (!force || !check.Forcible))
                    throw new UploadRefusedException(check);
            }
            var t = new Transfer {
                Download = upload == null, Progress = progress, Where = SynchronizationContext.Current,
                Token = cancellation,
            };
            int status;
            uint number;
            lock (calls) {
                IntPtr h = Handle();
                lock (state) {
                    if (current != null)
                        throw new SessionException("a transfer runs already", SessionStatus.Busy);
                    current = t;  // followed before it starts: its end may come before the start returns
                }
                status = upload == null
                    ? SessionNative.tsv_start_download(h, out number)
                    : SessionNative.tsv_start_upload(h, upload, new UIntPtr((uint)upload.Length),
                                                     force ? SessionNative.UploadForce : 0, out number);
                lock (state) {
                    if (status != 0)
                        current = null;
                    else
                        t.Number = number;
                }
            }
            if (status == (int)SessionStatus.InvalidBuffer && upload != null)
                throw new UploadRefusedException(ImportCheck.Run(upload, Info.Generation));
            if (status == (int)SessionStatus.NoDevice)
                throw new NoDeviceException(Url + ": no device");
            if (status != 0)
                throw new SessionException("the " + (upload == null ? "download" : "upload") + " could not be started",
                                           (SessionStatus)status);
            if (cancellation.CanBeCanceled)
                t.Registration = cancellation.Register(() => CancelTransfer(t));
            return t;
        }

        static void Post(SynchronizationContext where, Action action)
        {
            if (where != null)
                where.Post(_ => action(), null);
            else
                ThreadPool.QueueUserWorkItem(_ => action());
        }

        // ---- the library's callback thread: record, hand on, never wait ----

        static void OnProgress(IntPtr session, IntPtr user, uint transfer, int value)
        {
            Session s = Find(user);
            if (s == null)
                return;
            Transfer t;
            bool post;
            lock (s.state) {
                t = s.current;
                if (t == null || (t.Number != 0 && t.Number != transfer) || t.Progress == null)
                    return;
                t.Value = value;
                post = !t.ProgressPosted;
                t.ProgressPosted = true;
            }
            if (post)
                Post(t.Where, () => {
                    int v;
                    lock (s.state) {
                        t.ProgressPosted = false;
                        v = t.Value;
                    }
                    if (t.Done.Task.IsCompleted)
                        return;
                    try {
                        t.Progress.Report(v > 1000 ? v - 1000 : v);
                    } catch (Exception e) {
                        // As Instrument does: the transfer is ended, and its task throws this.
                        lock (s.state)
                            if (t.Error == null)
                                t.Error = e;
                        s.CancelTransfer(t);
                    }
                });
        }

        static void OnEnd(IntPtr session, IntPtr user, uint transfer, int status, IntPtr endText)
        {
            Session s = Find(user);
            if (s == null)
                return;
            Transfer t;
            lock (s.state)
                t = s.current;
            if (t == null)
                return;
            string text = SessionNative.Text(endText);
            byte[] data = null;
            // The getters may be called here; a close waits for this callback to return.
            if (t.Download && (status == 0 || text == Instrument.DecoderFaults))
                data = Data(session);
            s.Finish(t, (SessionStatus)status, text, data);
        }

        static void OnState(IntPtr session, IntPtr user, int state)
        {
            Session s = Find(user);
            if (s == null || (state != SessionNative.StateLost && state != SessionNative.StateReattached))
                return;
            s.linkState = state;
            EventHandler handler = state == SessionNative.StateLost ? s.Lost : s.Reattached;
            if (handler != null)
                s.linkEvents.Post(() => handler(s, EventArgs.Empty));
        }

        static byte[] Data(IntPtr session)
        {
            UIntPtr length;
            int status = SessionNative.tsv_get_data(session, null, UIntPtr.Zero, out length);
            while (status == (int)SessionStatus.BufferTooSmall) {
                var buffer = new byte[length.ToUInt64()];
                status = SessionNative.tsv_get_data(session, buffer, new UIntPtr((ulong)buffer.Length), out length);
                if (status == 0) {
                    if (length.ToUInt64() == (ulong)buffer.Length)
                        return buffer;
                    var cut = new byte[length.ToUInt64()];
                    Array.Copy(buffer, cut, cut.Length);
                    return cut;
                }
            }
            return status == 0 ? new byte[0] : null;
        }

        void Finish(Transfer t, SessionStatus status, string text, byte[] data)
        {
            lock (state) {
                if (current != t)
                    return;  // finished already
                current = null;
            }
            // Not here: disposing a registration waits for its callback, which may
            // be waiting for a close that waits for this thread.
            CancellationTokenRegistration registration = t.Registration;
            ThreadPool.QueueUserWorkItem(_ => registration.Dispose());
            Exception error;
            lock (state)
                error = t.Error;
            if (error != null)
                t.Done.TrySetException(error);
            else if (status == SessionStatus.Ok && t.Download && data != null)
                t.Done.TrySetResult(data);
            else if (status == SessionStatus.Ok && !t.Download)
                t.Done.TrySetResult(text);
            else if (status == SessionStatus.Empty && t.Download)
                t.Done.TrySetResult(new byte[0]);  // the library's buffer then holds only zero bytes
            else if (status == SessionStatus.Cancelled && t.Token.IsCancellationRequested)
                t.Done.TrySetCanceled(t.Token);
            else if (status == SessionStatus.Cancelled)
                t.Done.TrySetException(new TransferAbortedException(text, text != "" ? text :
                    "the transfer was cancelled by a close") { Status = status });
            else if (text == Instrument.DecoderFaults && data != null)
                t.Done.TrySetException(new TransferException(text, text + " The decoder reported faults in the "
                    + "database image; the exception's Data holds what it could read.", data) { Status = status });
            else if (status == SessionStatus.Ok)
                t.Done.TrySetException(new TransferException(text, "the downloaded data could not be copied out")
                                       { Status = SessionStatus.IO });
            else
                t.Done.TrySetException(new TransferException(text) { Status = status });
            EventHandler<TransferEndedEventArgs> ended = TransferEnded;
            if (ended != null) {
                var args = new TransferEndedEventArgs { Transfer = t.Number, Status = status, EndText = text };
                Post(events, () => ended(this, args));
            }
        }
    }
}
