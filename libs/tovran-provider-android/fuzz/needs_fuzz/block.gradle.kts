compileSdk {
  version = release(36) {
    minorApiLevel = 1
  }
}
compileSdk { version = preview("B") }
