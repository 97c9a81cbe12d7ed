// Downloads from several instruments at once and saves each export buffer in
// FOLDER as SERIAL-N.bin. Without URLs it takes every port Session.ListPorts
// shows; try two emulated instruments:
//
//   mcs -out:Sessions.exe Sessions.cs ../../bindings/dotnet/TessavoCommunication.cs ../../bindings/dotnet/Session.cs
//   mono Sessions.exe out sim:id=a,gen=old sim:id=b,gen=new
//
// Exit status 0 when every database was saved.
using System;
using System.IO;
using System.Linq;
using System.Threading.Tasks;
using Tessavo.Communication;

static class Sessions
{
    static async Task<bool> Fetch(int number, string url, string folder)
    {
        try {
            using (var session = new Session(url)) {
                InstrumentInfo info = await session.IdentifyAsync();
                byte[] data = await session.DownloadAsync(
                    new Progress<int>(percent => Console.Error.WriteLine("{0}: {1,3}%", url, percent)));
                string path = Path.Combine(folder, info.Serial + "-" + number + ".bin");
                File.WriteAllBytes(path, data);
                Console.WriteLine("{0}: {1}, {2} bytes saved to {3}", url, info, data.Length, path);
                return true;
            }
        } catch (TessavoException e) {
            Console.Error.WriteLine("{0}: {1}", url, e.Message);
            return false;
        }
    }

    static int Main(string[] args)
    {
        if (args.Length < 1) {
            Console.Error.WriteLine("usage: Sessions FOLDER [URL...]");
            return 2;
        }
        string[] urls = args.Length > 1 ? args.Skip(1).ToArray() : Session.ListPorts().Select(p => p.Url).ToArray();
        if (urls.Length == 0) {
            Console.Error.WriteLine("no port found");
            return 1;
        }
        Directory.CreateDirectory(args[0]);
        bool[] done = Task.WhenAll(urls.Select((url, i) => Fetch(i + 1, url, args[0]))).Result;
        return done.All(ok => ok) ? 0 : 1;
    }
}
