# One module per simulated receiver port; each defines SERVICES = [ServiceClass, ...].
