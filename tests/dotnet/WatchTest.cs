// Session.WatchPorts and a Session's link under Mono, on the emulator's D2XX
// library: the test plugs its devices in and out through the library's own
// control function (the same copy the library loaded), so every change is
// an event. TESSAVO_SIM holds two devices, SIM00001 (old generation) and
// SECOND.
//
// Usage: mono WatchTest.exe
// Exit 0 when every check passed; the last line is "N passed, N failed".
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Tessavo.Communication;

// A SynchronizationContext of one thread of its own, as a GUI has.
sealed class Loop : SynchronizationContext, IDisposable
{
    readonly BlockingCollection<Tuple<SendOrPostCallback, object>> queue =
        new BlockingCollection<Tuple<SendOrPostCallback, object>>();
    readonly Thread thread;

    public Loop()
    {
        thread = new Thread(() => {
            SetSynchronizationContext(this);
            foreach (var item in queue.GetConsumingEnumerable())
                item.Item1(item.Item2);
        });
        thread.Start();
    }

    public int ThreadId { get { return thread.ManagedThreadId; } }
    public override void Post(SendOrPostCallback d, object state) { queue.Add(Tuple.Create(d, state)); }

    public T Run<T>(Func<T> body)
    {
        var done = new TaskCompletionSource<T>();
        Post(_ => done.SetResult(body()), null);
        return done.Task.Result;
    }

    public void Dispose()
    {
        queue.CompleteAdding();
        thread.Join();
    }
}

static class WatchTest
{
    const int Wait = 60000;  // ms: what a loaded machine may take; every wait ends on an event long before
    static int passed, failed;

    [DllImport("ftd2xx-sim", CallingConvention = CallingConvention.Cdecl)]
    static extern int tessavo_sim_plug([MarshalAs(UnmanagedType.LPStr)] string usbSerial, int plugged);

    static void Check(bool ok, string what)
    {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            Console.WriteLine("FAILED: " + what);
        }
    }

    static void Plug(string serial, bool plugged)
    {
        Check(tessavo_sim_plug(serial, plugged ? 1 : 0) == 1, "the emulator has " + serial);
    }

    static List<string> Take(BlockingCollection<string> events, int n)
    {
        var got = new List<string>();
        string e;
        while (got.Count < n && events.TryTake(out e, Wait))
            got.Add(e);
        return got;
    }

    static int Main()
    {
        // A watch on a loop: the ports there first, then each change, in order, on the loop's thread.
        var events = new BlockingCollection<string>();
        var threads = new ConcurrentDictionary<int, bool>();
        using (var loop = new Loop()) {
            PortWatch watch = loop.Run(() => Session.WatchPorts((e, port) => {
                threads[Thread.CurrentThread.ManagedThreadId] = true;
                GC.Collect();  // the library's callback stays reachable
                events.Add(e + " " + port.Url);
            }));
            List<string> first = Take(events, 2);
            first.Sort();
            Check(first.SequenceEqual(new[] { "Arrived d2xx:serial=SECOND", "Arrived d2xx:serial=SIM00001" }),
                  "the ports there arrive first: " + string.Join(", ", first));
            Plug("SECOND", false);
            Check(Take(events, 1).SequenceEqual(new[] { "Removed d2xx:serial=SECOND" }), "a removal");
            Plug("SECOND", true);
            Check(Take(events, 1).SequenceEqual(new[] { "Arrived d2xx:serial=SECOND" }), "an arrival");
            Check(threads.Keys.SequenceEqual(new[] { loop.ThreadId }), "the handler runs on the loop's thread");

            // Disposed while another watch goes on: that one sees the removal, the disposed one nothing.
            var others = new BlockingCollection<string>();
            using (Session.WatchPorts((e, port) => others.Add(e + " " + port.Url))) {
                Check(Take(others, 2).Count == 2, "a second watch gets the ports there");
                watch.Dispose();
                watch.Dispose();
                Check(watch.IsDisposed, "disposed");
                Plug("SECOND", false);
                Check(Take(others, 1).SequenceEqual(new[] { "Removed d2xx:serial=SECOND" }), "the other watch goes on");
            }
            Check(events.Count == 0, "nothing after Dispose: " + string.Join(", ", events));
            Plug("SECOND", true);
        }

        // Dispose from inside the handler (on the thread pool).
        var disposed = new ManualResetEventSlim();
        PortWatch self = null;
        var ready = new ManualResetEventSlim();
        int calls = 0;
        self = Session.WatchPorts((e, port) => {
            ready.Wait();
            Interlocked.Increment(ref calls);
            self.Dispose();
            disposed.Set();
        });
        ready.Set();
        Check(disposed.Wait(Wait) && self.IsDisposed, "Dispose from the handler");
        Check(calls == 1, "no call after Dispose in the handler: " + calls);

        // A lost link: the device pulled out at the first progress; Lost, IsLost, State.
        foreach (bool reattach in new[] { false, true }) {
            var lost = new ManualResetEventSlim();
            var back = new ManualResetEventSlim();
            Exception thrown = null;
            Session s = null;
            try {
                s = new Session("d2xx:serial=SIM00001", reattach);
            } catch (Exception e) {
                thrown = e;
            }
            Check(s != null, "opened" + (reattach ? " with reattach: " : ": ") + thrown);
            if (s == null)
                continue;
            using (s) {
                s.Lost += (sender, e) => lost.Set();
                s.Reattached += (sender, e) => back.Set();
                s.Identify();
                Check(s.State == LinkState.Open && !s.IsLost, "open before");
                int pulled = 0;
                try {
                    s.DownloadAsync(new SyncProgress(v => {
                        if (Interlocked.Exchange(ref pulled, 1) == 0)
                            Plug("SIM00001", false);
                    })).GetAwaiter().GetResult();
                } catch (Exception e) {
                    thrown = e;
                }
                Check(thrown is TransferException, "the download cut by the lost link fails: " + thrown);
                Check(lost.Wait(Wait), "Lost is raised");
                if (!reattach) {
                    Check(s.IsLost && s.State == LinkState.Lost, "lost: " + s.State);
                    Plug("SIM00001", true);
                    continue;
                }
                Plug("SIM00001", true);
                Check(back.Wait(Wait), "Reattached is raised");
                Check(s.State == LinkState.Reattached && !s.IsLost, "reattached: " + s.State);
                s.Identify();
                Check(s.DownloadAsync().Result.Length > 2000, "a download after the reattach");
            }
        }

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}

// Reports on the calling thread (Progress<T> would post to the thread pool).
sealed class SyncProgress : IProgress<int>
{
    readonly Action<int> action;
    public SyncProgress(Action<int> action) { this.action = action; }
    public void Report(int value) { action(value); }
}
