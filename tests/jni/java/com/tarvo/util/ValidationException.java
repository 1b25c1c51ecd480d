package com.tarvo.util;

/** Stand-in for the application's class of the same name: the library raises it by name. */
public class ValidationException extends Exception {
  private static final long serialVersionUID = 1L;

  public ValidationException(String message) {
    super(message);
  }
}
