// The peer's "echo hi": a class that prints hi, run by nailgun.
public class Hi {
  public static void main(String[] args) {
    System.out.println("hi");
  }
}
