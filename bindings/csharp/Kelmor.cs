// Kelmor for .NET: P/Invoke declarations over the plain C library kelmor_c (libkelmor_c.so,
// kelmor_c.dll) and a Listener over them. One source file, no dependencies beyond the base class
// library: compile it into the host (mcs, csc, or a .NET project).
//
// The native library is found by the runtime's usual search: beside the program first. Keep it
// beside the Kelmor library and the "sherpa-onnx" model folder (kelmor-pack layout).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Kelmor
{
    /// <summary>The functions of kelmor_c, as declared in kelmor_c.h.</summary>
    public static class NativeMethods
    {
        public const string Library = "kelmor_c";

        public const int Started = 0;
        public const int NotInitialised = -1;
        public const int NoDevice = -2;
        public const int StartFailed = -3;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WakeHandler(IntPtr keyword, IntPtr userData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogHandler(int level, IntPtr line, IntPtr userData);

        [DllImport(Library, EntryPoint = "kelmor_start", CallingConvention = CallingConvention.Cdecl)]
        public static extern int Start();

        [DllImport(Library, EntryPoint = "kelmor_stop", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Stop();

        [DllImport(Library, EntryPoint = "kelmor_uninit", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Uninit();

        [DllImport(Library, EntryPoint = "kelmor_set_log_level", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLogLevel(int level);

        [DllImport(Library, EntryPoint = "kelmor_set_log_handler", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLogHandler(LogHandler handler, IntPtr userData);

        [DllImport(Library, EntryPoint = "kelmor_set_wake_handler", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetWakeHandler(WakeHandler handler, IntPtr userData);

        [DllImport(Library, EntryPoint = "kelmor_version", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr Version();

        /// <summary>A NUL-terminated UTF-8 text (the runtimes differ in what they offer for it).</summary>
        public static string Utf8(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return string.Empty;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    public enum LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, None = 4 }

    /// <summary>One keyword heard: its name, and when the host was told.</summary>
    public sealed class Detection
    {
        public Detection(string keyword, DateTime time)
        {
            Keyword = keyword;
            Time = time;
        }

        public string Keyword { get; private set; }
        public DateTime Time { get; private set; }
    }

    /// <summary>Listening could not start; Status is what kelmor_start answered.</summary>
    public sealed class KelmorException : Exception
    {
        public KelmorException(string message, int status, Exception inner = null)
            : base(message, inner)
        {
            Status = status;
        }

        public int Status { get; private set; }
    }

    /// <summary>
    /// Listens to the default microphone between Start and Stop (or Dispose). One Listener
    /// listens at a time in a process.
    ///
    /// Wake runs on the library's worker thread, once per keyword heard: return promptly, and do
    /// not call Start, Stop or Dispose from it. LogLine (for every Listener) runs on whichever
    /// thread logs. An exception thrown by a handler never reaches native code: it is reported
    /// as an Error line through LogLine and listening goes on.
    /// </summary>
    public sealed class Listener : IDisposable
    {
        // Held for the life of the process: the native library keeps the pointers.
        private static readonly NativeMethods.WakeHandler WakeThunk = OnWake;
        private static readonly NativeMethods.LogHandler LogThunk = OnLog;
        private static readonly object Gate = new object();
        private static bool registered;
        private static volatile Listener current;
        [ThreadStatic] private static List<string> startErrors;

        public event Action<Detection> Wake;

        /// <summary>The library's log lines: level and line ("[kelmor.dll] " and the message).</summary>
        public static event Action<LogLevel, string> LogLine;

        /// <summary>The lowest level of lines handed to LogLine; set before Start.</summary>
        public LogLevel LogLevel { get; set; } = LogLevel.Info;

        public bool Listening { get { return current == this; } }

        public static string Version
        {
            get { return NativeMethods.Utf8(NativeMethods.Version()); }
        }

        public void Start()
        {
            lock (Gate)
            {
                if (current != null && current != this)
                    throw new KelmorException("another Listener is listening", NativeMethods.StartFailed);
                int status;
                var errors = new List<string>();
                try
                {
                    if (!registered)
                    {
                        NativeMethods.SetLogHandler(LogThunk, IntPtr.Zero);
                        NativeMethods.SetWakeHandler(WakeThunk, IntPtr.Zero);
                        AppDomain.CurrentDomain.ProcessExit += (sender, e) => Shutdown();
                        registered = true;
                    }
                    NativeMethods.SetLogLevel((int)LogLevel);
                    current = this;
                    startErrors = errors;
                    status = NativeMethods.Start();
                }
                catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException
                                          || e is BadImageFormatException)
                {
                    current = null;
                    throw new KelmorException("cannot load " + NativeMethods.Library + ": " + e.Message
                        + " (keep it beside the program, with the Kelmor library and its sherpa-onnx folder)",
                        NativeMethods.StartFailed, e);
                }
                finally
                {
                    startErrors = null;
                }
                if (status != NativeMethods.Started)
                {
                    current = null;
                    string reason = errors.Count > 0 ? errors[errors.Count - 1] : "see the log";
                    string what = status == NativeMethods.NotInitialised
                        ? "the Kelmor library did not initialise: no usable keyword model in the sherpa-onnx"
                          + " folder beside it (its load-time lines say why; kelmor-pack layout lays one out)"
                        : status == NativeMethods.NoDevice ? "no capture device could be opened"
                        : "listening did not start";
                    throw new KelmorException(what + ": " + reason, status);
                }
            }
        }

        public void Stop()
        {
            lock (Gate)
            {
                if (current != this)
                    return;
                NativeMethods.Stop();
                current = null;
            }
        }

        public void Dispose()
        {
            Stop();
        }

        // The library logs while the process unloads it, after the runtime has stopped running
        // managed code: stop listening and take the handlers back before that.
        private static void Shutdown()
        {
            lock (Gate)
            {
                NativeMethods.Uninit();
                current = null;
                NativeMethods.SetWakeHandler(null, IntPtr.Zero);
                NativeMethods.SetLogHandler(null, IntPtr.Zero);
            }
        }

        private static void OnWake(IntPtr keyword, IntPtr userData)
        {
            try
            {
                Listener listener = current;
                if (listener == null)
                    return;
                Action<Detection> wake = listener.Wake;
                if (wake != null)
                    wake(new Detection(NativeMethods.Utf8(keyword), DateTime.Now));
            }
            catch (Exception e)
            {
                Report(LogLevel.Error, "the wake handler threw: " + e.GetType().Name + ": " + e.Message);
            }
        }

        private static void OnLog(int level, IntPtr line, IntPtr userData)
        {
            try
            {
                string text = NativeMethods.Utf8(line);
                if (level >= (int)LogLevel.Error && startErrors != null)
                    startErrors.Add(text);
                Action<LogLevel, string> log = LogLine;
                if (log != null)
                    log((LogLevel)Math.Max(0, Math.Min(level, 3)), text);
            }
            catch (Exception)
            {
                // A log handler that throws loses its line; nothing crosses into native code.
            }
        }

        private static void Report(LogLevel level, string text)
        {
            try
            {
                Action<LogLevel, string> log = LogLine;
                if (log != null)
                    log(level, text);
            }
            catch (Exception)
            {
            }
        }
    }
}
