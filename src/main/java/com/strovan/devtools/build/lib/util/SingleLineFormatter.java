package com.strovan.devtools.build.lib.util;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.time.Instant;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;
import java.util.logging.Formatter;
import java.util.logging.LogRecord;

/**
 * Formats each log record as exactly one line, so that the log can be read with grep and tail.
 *
 * <p>Line breaks inside a message or a stack trace are written as the two characters backslash
 * and n; a backslash itself is doubled, so the original text can always be recovered.
 */
public class SingleLineFormatter extends Formatter {
  private static final DateTimeFormatter TIME =
      DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss.SSS").withZone(ZoneId.systemDefault());

  @Override
  public String format(LogRecord record) {
    StringBuilder line = new StringBuilder(128);
    line.append(TIME.format(Instant.ofEpochMilli(record.getMillis())))
        .append(' ')
        .append(record.getLevel().getName())
        .append(" [")
        .append(record.getThreadID())
        .append("] ");
    String source = record.getSourceClassName();
    if (source == null) {
      source = record.getLoggerName();
    }
    if (source != null) {
      line.append(source);
      if (record.getSourceMethodName() != null) {
        line.append('.').append(record.getSourceMethodName());
      }
      line.append(": ");
    }
    appendEscaped(line, formatMessage(record));
    Throwable thrown = record.getThrown();
    if (thrown != null) {
      StringWriter trace = new StringWriter();
      thrown.printStackTrace(new PrintWriter(trace));
      line.append(" | ");
      appendEscaped(line, trace.toString().stripTrailing());
    }
    return line.append('\n').toString();
  }

  private static void appendEscaped(StringBuilder out, String text) {
    if (text == null) {
      return;
    }
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      switch (c) {
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        default:
          out.append(c);
      }
    }
  }
}
