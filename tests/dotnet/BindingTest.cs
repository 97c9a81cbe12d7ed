// The C# binding under Mono against the emulator, one generation a run:
// the 29 entry points resolve, the buffer rules hold, the sample database
// downloads with the reference's bytes, uploads, and downloads again as the
// instrument then holds it; a cancelled download ends in
// OperationCanceledException and the next one goes through; the import check
// guards the upload, and a converted download goes back up whole.
//
// Usage: mono BindingTest.exe GENERATION SAMPLE AFTER_UPLOAD UPLOADED
//   (TESSAVO_DRIVER=sim:gen=GENERATION,upload=UPLOADED set by the caller)
//        mono BindingTest.exe faults EXPORT
//   (TESSAVO_DRIVER=sim:gen=old,image=IMAGE: an image the decoder reports
//   faults in, EXPORT what the decoder makes of it)
// Exit 0 when every check passed; the last line is "N passed, N failed".
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Tessavo.Communication;

class Recorder : IProgress<int>
{
    public readonly List<int> Values = new List<int>();
    readonly Action<int> also;
    public Recorder(Action<int> also = null) { this.also = also; }
    public void Report(int value)
    {
        Values.Add(value);
        if (also != null)
            also(value);
    }
}

static class BindingTest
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

    static void CheckProgress(List<int> values, string what)
    {
        bool rising = true;
        for (int i = 1; i < values.Count; ++i)
            rising &= values[i] >= values[i - 1];
        Check(values.Count > 0 && rising && values[0] >= 1 && values[values.Count - 1] <= 100,
              what + " progress rises from 1 to at most 100: " + string.Join(" ", values));
    }

    // An old-generation image the decoder reports faults in: the exception
    // carries the export buffer the library handed out.
    static int DecoderFaults(byte[] expected)
    {
        using (var kavlo = new Instrument()) {
            kavlo.Identify();
            try {
                kavlo.Download();
                Check(false, "a download with decoder faults throws");
            } catch (TransferException e) {
                Check(e.EndText == Instrument.DecoderFaults, "the end text: " + e.EndText);
                Check(e.Data != null && e.Data.SequenceEqual(expected),
                      "the exception carries the " + expected.Length + " bytes the decoder wrote (got "
                      + (e.Data == null ? "none" : e.Data.Length.ToString()) + ")");
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    // What an import carries of a tree: kind, name, nesting; equipment's
    // timestamp and sequence; equipment directly in a customer left out.
    static string Shape(Node node, bool inCustomer)
    {
        var e = node as Equipment;
        if (e != null)
            return inCustomer ? "" : "E " + e.Name + " " + e.TimestampRaw + " " + e.HasSequence + "\n";
        var place = (Place)node;
        string text = (node is Customer ? "C " : "P ") + node.Name + "\n";
        foreach (Node child in place.Children)
            text += Shape(child, node is Customer);
        return text;
    }

    static string Shape(Database db)
    {
        string text = "";
        foreach (Customer c in db.Customers)
            text += Shape(c, false);
        return text + "T " + db.Technician;
    }

    // Each kind of buffer through the check and the upload, and a converted
    // download back down.
    static void Imports(Instrument kavlo, byte[] sample, bool newGeneration)
    {
        Generation g = newGeneration ? Generation.New : Generation.Old;
        byte[] converted = ImportBuffer.Write(ExportBuffer.Read(sample));
        var rows = new[] {
            Tuple.Create("converted", converted, ImportVerdict.Clean, ImportVerdict.Clean),
            Tuple.Create("download", sample, ImportVerdict.Lossy, ImportVerdict.Clean),
            Tuple.Create("garbage", new byte[] {0x01, 0x02, 0x67, 0x61, 0x72, 0x62}, ImportVerdict.Lossy,
                         ImportVerdict.Unreadable),
            Tuple.Create("empty", new byte[0], ImportVerdict.Nothing, ImportVerdict.Empties),
            Tuple.Create("record 0 alone", new byte[] {0x42, 0x01, 0xF1}, ImportVerdict.Empties,
                         ImportVerdict.Unreadable),
        };
        foreach (var row in rows) {
            ImportCheck check = ImportCheck.Run(row.Item2, g);
            ImportVerdict wanted = newGeneration ? row.Item4 : row.Item3;
            Check(check.Verdict == wanted, row.Item1 + ": " + check.Verdict + " (" + check.Reason + ")");
            string door;
            try {
                door = kavlo.Upload(row.Item2);
            } catch (UploadRefusedException e) {
                door = "refused";
                Check(e.Check.Verdict == check.Verdict, row.Item1 + ": the exception carries the check");
            }
            Check(door == (wanted == ImportVerdict.Clean ? "OK" : "refused"), row.Item1 + ": the upload " + door);
            if (row.Item1 == "converted") {
                byte[] again = kavlo.Download();
                Check(Shape(ExportBuffer.Read(again)) == Shape(ExportBuffer.Read(sample)),
                      "a converted download comes back as the same tree");
                if (newGeneration)
                    Check(again.SequenceEqual(converted), "the new generation keeps the converted bytes");
            }
        }
    }

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "faults")
            return DecoderFaults(File.ReadAllBytes(args[1]));
        if (args.Length != 4) {
            Console.WriteLine("usage: BindingTest GENERATION SAMPLE AFTER_UPLOAD UPLOADED");
            return 2;
        }
        bool newGeneration = args[0] == "new";
        byte[] sample = File.ReadAllBytes(args[1]);
        byte[] afterUpload = File.ReadAllBytes(args[2]);

        var entryPoints = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
                              .Where(m => m.GetCustomAttributes(typeof(DllImportAttribute), false).Length > 0).ToList();
        Check(entryPoints.Count == 29, "29 functions declared, not " + entryPoints.Count);
        foreach (MethodInfo m in entryPoints) {
            try {
                Marshal.Prelink(m);
            } catch (Exception e) {
                Check(false, m.Name + " does not resolve: " + e.Message);
            }
        }

        using (var kavlo = new Instrument()) {
            Check(kavlo.Description == "KAVLO USB (emulated)", "the device's description: " + kavlo.Description);
            try {
                new Instrument().Dispose();
                Check(false, "a second Instrument is refused");
            } catch (InvalidOperationException) {
                Check(true, "a second Instrument is refused");
            }

            InstrumentInfo info = kavlo.Identify();
            Check(info.Name == "KAVLO" && info.Serial == "041234", "identified: " + info);
            Check(info.Generation == (newGeneration ? Generation.New : Generation.Old),
                  "the generation: " + info.Generation);
            Check(info.Version == (newGeneration ? "2.1" : "V1.6") && info.VersionNumber == (newGeneration ? 20 : 10),
                  "version " + info.Version + " gives " + info.VersionNumber);

            var cut = new byte[] {0x23, 0x23, 0x23, 0x23};
            Check(NativeMethods.getLinkName(cut, 3) == 3 && cut[2] == (byte)'V' && cut[3] == 0x23,
                  "a name cut to fit: three characters, no zero byte");
            Check(NativeMethods.getLinkName(new byte[16], 16) == 6, "\"KAVLO\" returns 6, the zero byte counted");

            var first = new Recorder();
            byte[] data = kavlo.Download(first);
            Check(data.Length == sample.Length && data.SequenceEqual(sample),
                  "the download has the sample's " + sample.Length + " bytes (got " + data.Length + ")");
            CheckProgress(first.Values, "download");

            // The old generation's encoder would lose most of a download as it
            // is: the check refuses it, and force uploads it all the same.
            if (!newGeneration) {
                try {
                    kavlo.Upload(sample);
                    Check(false, "a download uploaded as it is is refused in the old generation");
                } catch (UploadRefusedException e) {
                    Check(e.Check.Verdict == ImportVerdict.Lossy && e.Check.LostEquipment > 0 &&
                              e.Message.StartsWith("upload refused: the buffer would lose records"),
                          "refused, with the check's result: " + e.Message);
                }
            }
            var up = new Recorder();
            string end = kavlo.Upload(sample, up, force: !newGeneration);
            Check(end == "OK", "the upload ends with OK: " + end);
            CheckProgress(up.Values, "upload");
            if (newGeneration) {
                byte[] uploaded = File.Exists(args[3]) ? File.ReadAllBytes(args[3]) : new byte[0];
                Check(uploaded.SequenceEqual(sample), "the instrument received the buffer unchanged");
            }

            data = kavlo.Download();
            byte[] expected = newGeneration ? sample : afterUpload;
            Check(data.SequenceEqual(expected), "the second download has the " + expected.Length
                  + " bytes the instrument holds now (got " + data.Length + ")");

            using (var cancel = new CancellationTokenSource()) {
                try {
                    kavlo.Download(new Recorder(v => cancel.Cancel()), cancel.Token);
                    Check(false, "a cancelled download throws");
                } catch (OperationCanceledException e) {
                    Check(kavlo.EndText.StartsWith("OK - Transfer ABORT"), "cancelled: " + e.Message);
                }
            }
            Check(kavlo.Download().SequenceEqual(expected), "the next download goes through");

            Imports(kavlo, sample, newGeneration);
        }
        Check(NativeMethods.isInitialized() == 0, "Dispose closes the device");

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
