// Session under Mono against emulated instruments (sim: URLs), one
// generation a run: a Session downloads what the Instrument downloads (the
// Instrument on TESSAVO_DRIVER=sim:gen=GENERATION), two sessions at once with
// the port list and a refused second open, progress and events on the
// SynchronizationContext of their thread, a cancelled token, Cancel(), a
// refused and a forced upload, a Dispose from inside a progress handler; the
// garbage collector runs throughout.
//
// Usage: mono SessionTest.exe GENERATION
// Exit 0 when every check passed; the last line is "N passed, N failed".
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Tessavo.Communication;

// A SynchronizationContext of one thread of its own, as a GUI has.
sealed class LoopContext : SynchronizationContext, IDisposable
{
    readonly BlockingCollection<Tuple<SendOrPostCallback, object>> queue =
        new BlockingCollection<Tuple<SendOrPostCallback, object>>();
    readonly Thread thread;

    public LoopContext()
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

    /// <summary>Runs `body` on the loop and waits for the task it gives.</summary>
    public T Run<T>(Func<Task<T>> body)
    {
        var done = new TaskCompletionSource<Task<T>>();
        Post(_ => done.SetResult(body()), null);
        return done.Task.Result.GetAwaiter().GetResult();
    }

    public void Dispose()
    {
        queue.CompleteAdding();
        thread.Join();
    }
}

// Records the values and the threads they came on.
sealed class Values : IProgress<int>
{
    public readonly ConcurrentQueue<int> Seen = new ConcurrentQueue<int>();
    public readonly ConcurrentDictionary<int, bool> Threads = new ConcurrentDictionary<int, bool>();
    readonly Action<int> also;
    public Values(Action<int> also = null) { this.also = also; }
    public void Report(int value)
    {
        Seen.Enqueue(value);
        Threads[Thread.CurrentThread.ManagedThreadId] = true;
        GC.Collect();  // the library's callbacks stay reachable
        if (also != null)
            also(value);
    }
}

static class SessionTest
{
    static int passed, failed;

    static void Check(bool ok, string what)
    {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            Console.WriteLine("FAILED: " + what);
        }
    }

    static Exception Thrown(Func<Task> body)
    {
        try {
            body().GetAwaiter().GetResult();
            return null;
        } catch (Exception e) {
            return e;
        }
    }

    static int Main(string[] args)
    {
        string generation = args[0];
        string sim = "sim:id=a,gen=" + generation, other = "sim:id=b,gen=" + (generation == "old" ? "new" : "old");

        byte[] expected;
        using (var kavlo = new Instrument()) {
            kavlo.Identify();
            expected = kavlo.Download();
        }

        // The same bytes as the Instrument's, progress and the end event on the loop's thread.
        using (var loop = new LoopContext()) {
            var progress = new Values();
            var endedOn = new ConcurrentQueue<int>();
            TransferEndedEventArgs ended = null;
            byte[] data = loop.Run(async () => {
                using (var s = new Session(sim)) {
                    s.TransferEnded += (sender, e) => { ended = e; endedOn.Enqueue(Thread.CurrentThread.ManagedThreadId); };
                    InstrumentInfo info = await s.IdentifyAsync();
                    Check(info.Generation.ToString().ToLowerInvariant() == generation && info.Name == "KAVLO",
                          "Identify: " + info);
                    byte[] got = await s.DownloadAsync(progress);
                    Check(Thread.CurrentThread.ManagedThreadId == loop.ThreadId, "the await resumes on the loop");
                    return got;
                }
            });
            Check(data.SequenceEqual(expected) && data.Length > 2000, "the Session downloads the Instrument's bytes");
            var values = progress.Seen.ToList();
            Check(values.Count > 0 && values.First() >= 1 && values.Last() <= 100,
                  "progress reported: " + string.Join(" ", values));
            Check(progress.Threads.Keys.SequenceEqual(new[] { loop.ThreadId }), "progress on the loop's thread");
            SpinWait.SpinUntil(() => endedOn.Count > 0, 10000);
            Check(ended != null && ended.Status == SessionStatus.Ok && ended.EndText == "OK" &&
                  endedOn.SequenceEqual(new[] { loop.ThreadId }), "TransferEnded on the loop's thread");
        }

        // Two at once; the port list; a held port refused.
        using (var a = new Session(sim))
        using (var b = new Session(other)) {
            a.Identify();
            b.Identify();
            Task<byte[]>[] both = { a.DownloadAsync(), b.DownloadAsync() };
            Task.WaitAll(both);
            Check(both[0].Result.SequenceEqual(expected) && both[1].Result.Length == expected.Length,
                  "two downloads at once");
            var held = Session.ListPorts().Where(p => p.Held).Select(p => p.Url).ToList();
            Check(held.Contains(sim) && held.Contains(other), "ListPorts: both held: " + string.Join(" ", held));
            Exception busy = Thrown(() => Task.Run(() => new Session(sim).Dispose()));
            Check(busy is SessionException && ((SessionException)busy).Status == SessionStatus.Busy,
                  "a held port is refused: " + busy);
        }
        Check(!Session.ListPorts().Any(p => p.Url.StartsWith("sim:")), "closed sessions hold no port");

        using (var s = new Session(sim)) {
            s.Identify();
            // A cancelled token; Cancel(); then a download that goes through.
            var cts = new CancellationTokenSource();
            Exception e = Thrown(() => s.DownloadAsync(new Values(v => cts.Cancel()), cts.Token));
            Check(e is OperationCanceledException, "a cancelled token: " + e);
            e = Thrown(() => s.DownloadAsync(new Values(v => s.Cancel())));
            Check(e is TransferAbortedException && ((TransferAbortedException)e).Status == SessionStatus.Cancelled &&
                  ((TransferAbortedException)e).EndText.StartsWith("OK - Transfer ABORT"), "Cancel(): " + e);
            e = Thrown(() => s.DownloadAsync(new Values(v => { throw new InvalidOperationException("from Report"); })));
            Check(e is InvalidOperationException && e.Message == "from Report",
                  "a throwing progress handler ends the transfer, and its task throws that: " + e);
            Check(s.DownloadAsync().Result.SequenceEqual(expected), "a download after each of them");

            // The import check guards the upload.
            byte[] garbage = { 0x01, 0x02, (byte)'g', (byte)'a', (byte)'r' };
            e = Thrown(() => s.UploadAsync(garbage));
            Check(e is UploadRefusedException && ((UploadRefusedException)e).Check.Refused, "a refused upload: " + e);
            Check(s.UploadAsync(garbage, force: true).Result == "OK", "a forced upload");
        }

        // Dispose from inside a progress handler (on the thread pool).
        var closing = new Session(sim);
        closing.Identify();
        Exception closed = Thrown(() => closing.DownloadAsync(new Values(v => closing.Dispose())));
        Check(closed is TransferAbortedException && ((TransferAbortedException)closed).Status == SessionStatus.Cancelled,
              "Dispose in a progress handler ends the transfer cancelled: " + closed);
        Check(closing.IsClosed, "and closes the session");
        using (var again = new Session(sim)) {
            again.Identify();
            Check(again.DownloadAsync().Result.Length == expected.Length, "the port is free again");
        }

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
