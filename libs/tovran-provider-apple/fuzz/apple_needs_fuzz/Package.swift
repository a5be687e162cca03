platforms: [.iOS(.v16), .tvOS("17.0"), .macOS(.v13)]
