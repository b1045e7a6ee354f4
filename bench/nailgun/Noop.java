// The peer's no-op: a class whose main does nothing, run by nailgun.
public class Noop {
  public static void main(String[] args) {}
}
