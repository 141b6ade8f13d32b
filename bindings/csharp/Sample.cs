// A host in C#: prints "WAKE <count> <keyword>" for each keyword heard and the library's log
// lines on standard error, for --seconds N or until Enter is pressed. Exits 1, after one line
// saying why, when listening cannot start.
using System;
using System.Threading;
using Kelmor;

public static class Sample
{
    public static int Main(string[] args)
    {
        if (args.Length == 1 && (args[0] == "--help" || args[0] == "-h"))
        {
            Console.WriteLine("usage: kelmor-csharp-sample [--seconds N]\n\n"
                + "Exit status: 0 after listening until stopped; 1 when listening could not start (no\n"
                + "kelmor_c beside the program, no usable keyword model, no capture device), after a\n"
                + "line 'kelmor: cannot listen: <why>'.");
            return 0;
        }
        int seconds = args.Length == 2 && args[0] == "--seconds" ? int.Parse(args[1]) : -1;
        int count = 0;
        Listener.LogLine += (level, line) => Console.Error.WriteLine(level.ToString().ToUpper() + " " + line);
        using (var listener = new Listener())
        {
            listener.Wake += detection =>
                Console.WriteLine("WAKE " + Interlocked.Increment(ref count) + " " + detection.Keyword);
            try
            {
                listener.Start();
            }
            catch (KelmorException e)
            {
                Console.Error.WriteLine("kelmor: cannot listen: " + e.Message);
                return 1;
            }
            if (seconds >= 0)
                Thread.Sleep(seconds * 1000);
            else
                Console.ReadLine();
        }
        return 0;
    }
}
