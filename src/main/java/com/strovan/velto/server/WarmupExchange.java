package com.strovan.velto.server;

import com.strovan.velto.server.grpc.CommandProtos.PingResponse;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * What one launcher sends on its connection, written to the server frame by frame as the
 * launcher's gRPC library writes it: a new connection, its preface and settings, a Ping and a Run
 * on streams 1 and 3 with the same header fields in the same encoding, window updates and pings.
 * So the server runs the code a launcher makes it run, with the same branches taken, and the
 * warm-up costs no client library's work on top.
 *
 * <p>The Ping also carries the header of a probe ({@link Probes}), which makes it no activity;
 * the Run is told apart by its client description.
 */
final class WarmupExchange {
  private static final int DATA = 0;
  private static final int HEADERS = 1;
  private static final int RST_STREAM = 3;
  private static final int SETTINGS = 4;
  private static final int PING = 6;
  private static final int GOAWAY = 7;
  private static final int WINDOW_UPDATE = 8;
  private static final int END_STREAM = 1;
  private static final int ACK = 1;
  private static final int END_HEADERS = 4;
  /** The server's default largest frame. */
  private static final int MAX_FRAME = 16384;
  private static final String PING_PATH = "/command_server.CommandServer/Ping";
  private static final String RUN_PATH = "/command_server.CommandServer/Run";
  /** The launcher's settings: no push, no streams towards it, 4 MiB windows and frames. */
  private static final byte[] CLIENT_SETTINGS = {
    0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 4, 0, 0x3f, -1, -1, 0, 5, 0, 0x3f, -1, -1, 0, 6, 0, 0,
    0x20, 0, -2, 3, 0, 0, 0, 1
  };

  private final InetSocketAddress address;
  private final String responseCookie;
  private final byte[] first;
  private final byte[] second;

  /**
   * @param ping a serialized PingRequest
   * @param run a serialized RunRequest
   */
  WarmupExchange(InetSocketAddress address, String responseCookie, byte[] ping, byte[] run) {
    this.address = address;
    this.responseCookie = responseCookie;
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    out.writeBytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
    frame(out, SETTINGS, 0, 0, CLIENT_SETTINGS);
    ByteArrayOutputStream block = new ByteArrayOutputStream();
    literal(block, ":path", PING_PATH);
    literal(block, ":authority", "127.0.0.1:" + address.getPort());
    block.write(0x83); // :method POST, from the static table
    block.write(0x86); // :scheme http
    literal(block, "content-type", "application/grpc");
    literal(block, "te", "trailers");
    literal(block, "grpc-accept-encoding", "identity, deflate, gzip");
    // The first call of a launcher, its Ping, has a deadline.
    literal(block, "grpc-timeout", "10S");
    literal(block, "user-agent", "grpc-c++/1.51.1 grpc-c/29.0.0 (linux; chttp2)");
    // Not indexed, so that the second call finds the table as a launcher's does.
    block.write(0x00);
    string(block, Probes.HEADER.name());
    string(block, "warm-up");
    frame(out, HEADERS, END_HEADERS, 1, block.toByteArray());
    frame(out, WINDOW_UPDATE, 0, 1, new byte[] {0, 0, 0, 5});
    data(out, 1, ping);
    frame(out, WINDOW_UPDATE, 0, 0, new byte[] {0, 0x3f, 0, 5});
    first = out.toByteArray();
    out.reset();
    block.reset();
    // The second call's fields come from the dynamic table the first one filled (newest first:
    // user-agent 62 ... :path 68), each moved one up by the new :path.
    literal(block, ":path", RUN_PATH);
    block.writeBytes(new byte[] {(byte) 0xc4, (byte) 0x83, (byte) 0x86, (byte) 0xc3, (byte) 0xc2,
        (byte) 0xc1, (byte) 0xbf});
    frame(out, HEADERS, END_HEADERS, 3, block.toByteArray());
    data(out, 3, run);
    second = out.toByteArray();
  }

  /**
   * Runs the exchange on a new connection; true when the server answered both calls with the
   * response cookie, the Run with a finished command; false when it refused or went away.
   */
  boolean run() throws IOException {
    try (Socket socket = new Socket()) {
      socket.setTcpNoDelay(true);
      // Generous: only a server that hangs gets near it, and the warm-up then ends.
      socket.setSoTimeout(10_000);
      socket.connect(address, 10_000);
      OutputStream out = socket.getOutputStream();
      DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream()));
      out.write(first);
      int received = untilEnd(in, out, 1);
      if (received < 0) {
        return false;
      }
      // As the launcher does once its first answer is in: credit the connection, probe it.
      ByteArrayOutputStream next = new ByteArrayOutputStream();
      frame(next, WINDOW_UPDATE, 0, 0, ByteBuffer.allocate(4).putInt(received).array());
      frame(next, PING, 0, 0, new byte[8]);
      next.writeBytes(second);
      out.write(next.toByteArray());
      return untilEnd(in, out, 3) >= 0;
    }
  }

  /**
   * Reads frames until the stream ends, answering the server's settings and pings; the bytes of
   * the stream's data, or -1 when the call was not answered as it should be.
   */
  private int untilEnd(DataInputStream in, OutputStream out, int stream) throws IOException {
    ByteArrayOutputStream messages = new ByteArrayOutputStream();
    byte[] payload = new byte[MAX_FRAME];
    while (true) {
      int length = in.readUnsignedShort() << 8 | in.readUnsignedByte();
      int type = in.readUnsignedByte();
      int flags = in.readUnsignedByte();
      int id = in.readInt() & 0x7fffffff;
      if (payload.length < length) {
        payload = new byte[length];
      }
      in.readFully(payload, 0, length);
      if (type == SETTINGS && (flags & ACK) == 0) {
        ByteArrayOutputStream ack = new ByteArrayOutputStream();
        frame(ack, SETTINGS, ACK, 0, new byte[0]);
        out.write(ack.toByteArray());
      } else if (type == PING && (flags & ACK) == 0) {
        ByteArrayOutputStream ack = new ByteArrayOutputStream();
        frame(ack, PING, ACK, 0, Arrays.copyOf(payload, 8));
        out.write(ack.toByteArray());
      } else if (type == GOAWAY || (type == RST_STREAM && id == stream)) {
        return -1;
      } else if (type == DATA && id == stream) {
        messages.write(payload, 0, length);
      } else if (type == HEADERS && id == stream && (flags & END_STREAM) != 0) {
        return answered(messages.toByteArray(), stream == 3) ? messages.size() : -1;
      }
    }
  }

  /**
   * Whether every message of the stream carries the response cookie: one for the Ping, the last of
   * the Run's ending the command.
   */
  private boolean answered(byte[] messages, boolean run) throws IOException {
    ByteBuffer buffer = ByteBuffer.wrap(messages);
    int count = 0;
    boolean finished = false;
    while (buffer.remaining() >= 5) {
      if (buffer.get() != 0) {
        return false; // Compressed: not what this server sends.
      }
      int length = buffer.getInt();
      if (length < 0 || length > buffer.remaining()) {
        return false;
      }
      ByteBuffer message = ByteBuffer.wrap(messages, buffer.position(), length);
      buffer.position(buffer.position() + length);
      count++;
      String cookie;
      if (run) {
        RunResponse response = RunResponse.parseFrom(message);
        cookie = response.getCookie();
        finished = response.getFinished();
      } else {
        cookie = PingResponse.parseFrom(message).getCookie();
      }
      if (!cookie.equals(responseCookie)) {
        return false;
      }
    }
    return !buffer.hasRemaining() && (run ? finished : count == 1);
  }

  /** The request as gRPC messages in data frames no larger than the server takes. */
  private static void data(ByteArrayOutputStream out, int stream, byte[] message) {
    byte[] grpc =
        ByteBuffer.allocate(5 + message.length)
            .put((byte) 0)
            .putInt(message.length)
            .put(message)
            .array();
    for (int at = 0; at < grpc.length; at += MAX_FRAME) {
      int end = Math.min(grpc.length, at + MAX_FRAME);
      frame(out, DATA, end == grpc.length ? END_STREAM : 0, stream,
          Arrays.copyOfRange(grpc, at, end));
    }
  }

  /** A header field as the launcher's library writes one: literal, indexed, no Huffman code. */
  private static void literal(ByteArrayOutputStream out, String name, String value) {
    out.write(0x40);
    string(out, name);
    string(out, value);
  }

  private static void string(ByteArrayOutputStream out, String text) {
    byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
    // The length as an integer with a 7-bit prefix.
    int n = bytes.length;
    if (n < 127) {
      out.write(n);
    } else {
      out.write(127);
      for (n -= 127; n >= 128; n >>>= 7) {
        out.write((n & 0x7f) | 0x80);
      }
      out.write(n);
    }
    out.writeBytes(bytes);
  }

  private static void frame(
      ByteArrayOutputStream out, int type, int flags, int stream, byte[] payload) {
    out.writeBytes(
        ByteBuffer.allocate(9 + payload.length)
            .put((byte) (payload.length >>> 16))
            .putShort((short) payload.length)
            .put((byte) type)
            .put((byte) flags)
            .putInt(stream)
            .put(payload)
            .array());
  }
}
