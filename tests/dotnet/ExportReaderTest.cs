// The C# export-buffer reader under Mono.
//
//   mono ExportReaderTest.exe check SAMPLE   the sample database and small buffers
//   mono ExportReaderTest.exe dump FILE...   each file's tree, or its error, in the form
//                                            export_dump.py prints the Python reader's
//
// check exits 0 when every check passed; its last line is "N passed, N failed".
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using Tessavo.Communication;

static class ExportReaderTest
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

    // Bytes that Windows-1250 leaves undefined read as C1 controls in .NET and
    // as U+FFFD in Python: both dumps print them as '?'.
    static string Text(string value)
    {
        return value == null ? "-" : new string(value.Select(c => c >= '\u0080' && c <= '\u009F' ? '?' : c).ToArray());
    }

    static string Number(float? value)
    {
        if (value == null)
            return "-";
        if (float.IsNaN(value.Value))
            return "nan";
        return BitConverter.ToUInt32(BitConverter.GetBytes(value.Value), 0).ToString("x8");
    }

    static string Optional(object value)
    {
        return value == null ? "-" : value.ToString();
    }

    static string Other(List<KeyValuePair<byte, byte[]>> fields)
    {
        return string.Join(",", fields.Select(f => f.Key.ToString("x2") + ":" +
                                                   string.Concat(f.Value.Select(b => b.ToString("x2")))).ToArray());
    }

    static void Dump(List<string> output, Node item, int depth)
    {
        string pad = new string(' ', 2 * depth);
        Equipment e = item as Equipment;
        if (e != null) {
            output.Add(pad + "equipment " + Text(e.Name) + "|" + (e.IsTemplate ? 1 : 0) + "|" + Optional(e.TimestampRaw) + "|" +
                       (e.Timestamp == null ? "-" : e.Timestamp.Value.ToString("yyyy-MM-ddTHH:mm:ss")) + "|" +
                       Optional(e.TechnicianField) + "|" + Optional(e.Status) + "|" + Other(e.OtherFields));
            foreach (Measurement m in e.Measurements)
                output.Add(pad + "  m " + m.Code + " " + Number(m.Value) + " " + m.Format + " " + m.Unit + "| " +
                           Number(m.Low) + " " + Number(m.High));
            foreach (Tessavo.Communication.Check c in e.Checks)
                output.Add(pad + "  check " + c.Name + " " + c.Code + " " + c.State);
            return;
        }
        Place place = (Place)item;
        output.Add(pad + (depth == 0 ? "customer " : "place ") + Text(place.Name) + "|" + (place.IsTemplate ? 1 : 0) + "|" +
                   Other(place.OtherFields));
        foreach (Node child in place.Children)
            Dump(output, child, depth + 1);
    }

    static List<string> Dump(string path)
    {
        List<string> output = new List<string> { "file " + Path.GetFileName(path) };
        Database db;
        try {
            db = ExportBuffer.Read(File.ReadAllBytes(path));
        } catch (ExportFormatException error) {
            output.Add("error " + error.Offset + ": " + error.Reason);
            return output;
        }
        output.Add("instrument " + Text(db.InstrumentName) + "|" + Text(db.InstrumentSerial));
        output.Add("technician " + Text(db.Technician));
        foreach (Customer c in db.Customers)
            Dump(output, c, 0);
        return output;
    }

    static byte[] Bytes(params object[] parts)
    {
        List<byte> b = new List<byte>();
        Encoding cp = Encoding.GetEncoding(1250);
        foreach (object part in parts) {
            if (part is string)
                b.AddRange(cp.GetBytes((string)part));
            else if (part is float)
                b.AddRange(BitConverter.GetBytes((float)part));
            else
                b.Add(Convert.ToByte(part));
        }
        return b.ToArray();
    }

    static ExportFormatException Refused(byte[] data)
    {
        try {
            ExportBuffer.Read(data);
        } catch (ExportFormatException error) {
            return error;
        }
        return null;
    }

    static void Checks(string samplePath)
    {
        Database db = ExportBuffer.Read(File.ReadAllBytes(samplePath));
        Check(db.InstrumentName == "KAVLO" && db.InstrumentSerial == "041234",
              "the sample's instrument: " + db.InstrumentName + " " + db.InstrumentSerial);
        Check(db.Technician == "Ing. Jiří Dvořák", "the sample's technician, in Windows-1250: " + db.Technician);
        Check(string.Join("|", db.Customers.Select(c => c.Name).ToArray()) == "Nemocnice Třebíč|Strojírny Žďár a.s.|ZŠ Šumperk",
              "the sample's customers");
        List<Equipment> all = db.AllEquipment().ToList();
        Check(all.Count == 30, "the sample has 30 pieces of equipment, not " + all.Count);
        Check(db.Customers.Any(c => c.Places.Any(p => p.Places.Any())), "the sample nests places in places");
        Check(all.Any(e => e.Checks.Count == 2 && e.Checks[0].Name == "PR" && e.Checks[1].Name == "ZK"),
              "the sample's checks PR and ZK");
        List<Measurement> limited = all.SelectMany(e => e.Measurements).Where(m => m.Passed != null).ToList();
        Check(limited.Any(m => m.Passed == false) && limited.Any(m => m.Passed == true),
              "the sample's values inside and outside their limits");
        Check(all.All(e => e.Timestamp == null || e.Timestamp.Value.Year >= 2000), "the sample's timestamps");

        Check(ExportBuffer.Read(new byte[0]).Customers.Count == 0, "an empty buffer is an empty database");
        Check(ExportBuffer.Read(new byte[16]).InstrumentName == null, "zero bytes alone are an empty database");

        // One equipment: a 4-character unit without its zero, a missing value,
        // missing and present limits, a check, a status, a timestamp.
        uint stamp = (24u << 26) | (3u << 22) | (5u << 17) | (10u << 12) | (30u << 6) | 15u;
        byte[] one = Bytes(0x01, 0x02, 0x30, "Firma", 0x00, 0x04, 0x50, "Vrtačka", 0x00,
                           0x5B, (byte)stamp, (byte)(stamp >> 8), (byte)(stamp >> 16), (byte)(stamp >> 24),
                           0x5F, 0x81, 0.25f, 1, "OHM", 0x00, -100000f, 0.3f,
                           0x5F, 0x8F, -100000f, 0, "ABCD", -100000f, -100000f,
                           0x5F, 0xB1, 2, 0x5D, 0x92, 0xF4, 0xF2, 0xF1,
                           0x09, 0x74, "K", 0x00, 0x75, "1", 0x00, 0xF9);
        Database small = ExportBuffer.Read(one);
        Equipment eq = small.AllEquipment().Single();
        Check(eq.Name == "Vrtačka" && eq.Timestamp == new DateTime(2024, 3, 5, 10, 30, 15), "name and timestamp");
        Measurement first = eq.Measurements[0], second = eq.Measurements[1];
        Check(first.Code == 0x81 && first.Value == 0.25f && first.Unit == "OHM" && first.Low == null &&
              first.High == 0.3f && first.Passed == true, "a value with its upper limit");
        Check(second.Value == null && second.Unit == "ABCD" && second.Low == null && second.High == null &&
              second.Passed == null, "a missing value, a four-character unit, no limits");
        Check(eq.Checks.Single().Name == "ZK" && eq.Checks[0].State == 2, "the check entry");
        Check(eq.Status == 0x92 && eq.State == 2 && eq.Measured && eq.HasSequence, "the status byte");

        // Bytes that do not fit: the offset of the first that does not.
        ExportFormatException e1 = Refused(one.Take(20).ToArray());
        Check(e1 != null && e1.Offset == 19 && e1.Reason.Contains("timestamp"), "a buffer cut in a timestamp: " + (e1 == null ? "read" : e1.Message));
        ExportFormatException e2 = Refused(Bytes(0x01, 0x02, 0x30, "A", 0x00, 0x04, 0x99, 0xF4));
        Check(e2 != null && e2.Offset == 6 && e2.Reason.Contains("0x99"), "an unknown tag");
        List<byte> deep = new List<byte>(Bytes(0x01, 0x02, 0x30, "A", 0x00));
        for (int i = 0; i < 100000; ++i)
            deep.Add(0x03);
        ExportFormatException e3 = Refused(deep.ToArray());
        Check(e3 != null && e3.Reason.Contains("nested deeper"), "deep nesting ends in an error, not the stack's end");
        bool threw = false;
        try {
            ExportBuffer.Read(null);
        } catch (ArgumentNullException) {
            threw = true;
        }
        Check(threw, "a null buffer");
    }

    static int Main(string[] args)
    {
        Console.OutputEncoding = new UTF8Encoding(false);
        if (args.Length >= 1 && args[0] == "dump") {
            foreach (string path in args.Skip(1))
                foreach (string line in Dump(path))
                    Console.WriteLine(line);
            return 0;
        }
        if (args.Length == 3 && args[0] == "convert") {
            // The writer against `tessavo convert`: the same bytes for the sample.
            var report = new ImportWriteReport();
            byte[] written = ImportBuffer.Write(ExportBuffer.Read(File.ReadAllBytes(args[1])), null, report);
            Check(written.SequenceEqual(File.ReadAllBytes(args[2])), "ImportBuffer.Write writes what convert wrote");
            Check(report.MeasuredValues > 0 && report.EquipmentInCustomer == 1, "what was left out is counted");
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }
        if (args.Length != 2 || args[0] != "check") {
            Console.Error.WriteLine("usage: ExportReaderTest.exe check SAMPLE | dump FILE... | convert SAMPLE IMPORT");
            return 2;
        }
        Checks(args[1]);
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
